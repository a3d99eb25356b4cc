// The limit and entry checks that writer and reader share, and the texts of their failures.
#include <string>

#include "archive/detail.hpp"
#include "archive/state_archive.hpp"

namespace orlix_archive {

ArchiveError invalid_data(std::string message) { return ArchiveError{kInvalidData, std::move(message)}; }

ArchiveResult<void> check_archive_limit(std::string_view what, std::uint64_t limit, std::uint64_t actual) {
  if (actual <= limit) return {};
  std::string m(what);
  m += " exceed limit: limit " + std::to_string(limit) + ", actual " + std::to_string(actual);
  return orlix::Unexpected(invalid_data(std::move(m)));
}

ArchiveResult<void> check_tensor_name(std::string_view name, const StateArchiveLimits& limits) {
  if (name.empty()) return orlix::Unexpected(invalid_data("tensor name is empty"));
  return check_archive_limit("tensor name bytes", limits.tensor_name_bytes, name.size());
}

ArchiveResult<std::uint64_t> check_tensor_entry_limits(std::string_view name, std::span<const std::uint64_t> shape,
                                                       std::uint64_t payload_bytes, const StateArchiveLimits& limits) {
  if (auto r = check_archive_limit("tensor rank", limits.tensor_rank, shape.size()); !r) return orlix::Unexpected(r.error());
  if (auto r = check_archive_limit("tensor payload bytes", limits.tensor_payload_bytes, payload_bytes); !r)
    return orlix::Unexpected(r.error());
  // The non-zero extents must multiply within 64 bits even when another extent is 0: the layout's strides are
  // products of the extents that follow an axis.
  std::uint64_t nonzero = 1;
  bool empty = false;
  for (std::uint64_t e : shape) {
    if (e == 0) {
      empty = true;
      continue;
    }
    if (__builtin_mul_overflow(nonzero, e, &nonzero)) {
      std::string m = "tensor '";
      m.append(name).append("' shape product overflows usize");
      return orlix::Unexpected(invalid_data(std::move(m)));
    }
  }
  return empty ? std::uint64_t{0} : nonzero;
}

ArchiveResult<void> check_byte_count(std::string_view name, std::uint64_t count, std::uint64_t& bytes) {
  if (__builtin_mul_overflow(count, std::uint64_t{8}, &bytes)) {
    return orlix::Unexpected(invalid_data(orlix::tensor_byte_count_error(name).message));
  }
  return {};
}

ArchiveResult<void> check_payload_size(std::string_view name, std::uint64_t expected, std::uint64_t actual) {
  if (expected == actual) return {};
  std::string m = "tensor '";
  m.append(name).append("' payload size mismatch: expected ");
  m += std::to_string(expected) + ", actual " + std::to_string(actual);
  return orlix::Unexpected(invalid_data(std::move(m)));
}

ArchiveResult<void> add_aggregate(std::uint64_t& total, std::uint64_t payload_bytes, const StateArchiveLimits& limits) {
  if (__builtin_add_overflow(total, payload_bytes, &total)) {
    return orlix::Unexpected(invalid_data("aggregate tensor bytes overflow usize"));
  }
  return check_archive_limit("aggregate tensor bytes", limits.aggregate_tensor_bytes, total);
}

}  // namespace orlix_archive
