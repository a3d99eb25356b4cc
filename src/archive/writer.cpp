// The archive writer: every check, then the plan of the file (positions of every piece and the bytes of
// everything but the payloads), then either one buffer (encode) or a gathered write straight from the tensors'
// storage (save).
#include <algorithm>
#include <limits>

#include "archive/detail.hpp"
#include "archive/writer.hpp"
#include "base/failure.hpp"

namespace orlix_archive {
namespace {

// A dense row-major copy of any value (ranks beyond the strided library's included); the value itself when it
// already is one.
orlix::TensorData dense_of(const orlix::TensorData& t) {
  if (t.layout.is_dense_row_major()) return t;
  const std::size_t rank = t.rank();
  if (rank >= 1 && rank <= 6) return t.contiguous();
  // A value without axes, or one of more axes than the strided kernels take: walk its indices.
  const std::span<const double> all = t.storage_elements();
  std::uint64_t last = t.offset();
  const std::uint64_t n = t.numel();
  if (n != 0) {
    for (std::size_t a = 0; a < rank; ++a) last += (t.shape()[a] - 1) * t.strides()[a];
  }
  if (n != 0 && last >= all.size()) orlix::invariant_failure("state archive: tensor layout exceeds its storage");
  orlix::TensorData out = orlix::TensorData::uninit(t.shape());
  std::span<double> dst = out.mut_elements();
  std::vector<std::uint64_t> index(rank, 0);
  std::uint64_t pos = t.offset();
  for (std::uint64_t i = 0; i < n; ++i) {
    dst[i] = all[pos];
    for (std::size_t a = rank; a-- > 0;) {
      pos += t.strides()[a];
      if (++index[a] < t.shape()[a]) break;
      pos -= index[a] * t.strides()[a];
      index[a] = 0;
    }
  }
  return out;
}

void put_str(std::byte* field, std::uint64_t field_pos, std::string_view s, std::uint64_t bytes_pos) {
  if (s.size() <= 8) {
    std::memset(field, 0xFF, 8);
    std::memcpy(field, s.data(), s.size());
    return;
  }
  const std::uint64_t len = s.size();
  const auto tag = static_cast<std::uint32_t>(0x80u | (len & 0x3Fu) | ((len >> 6) << 8));
  store_le<std::uint32_t>(field, tag);
  store_le<std::int32_t>(field + 4, static_cast<std::int32_t>(static_cast<std::int64_t>(bytes_pos) -
                                                              static_cast<std::int64_t>(field_pos)));
}

void put_slice(std::byte* field, std::uint64_t field_pos, std::uint64_t target_pos, std::uint64_t count) {
  store_le<std::int32_t>(field, static_cast<std::int32_t>(static_cast<std::int64_t>(target_pos) -
                                                          static_cast<std::int64_t>(field_pos)));
  store_le<std::uint32_t>(field + 4, static_cast<std::uint32_t>(count));
}

}  // namespace

ArchiveResult<ArchivePlan> plan_state_archive(const orlix::NamedTensorMap& tensors) {
  const StateArchiveLimits limits;
  if (auto r = check_archive_limit("tensor count", limits.tensor_count, tensors.size()); !r)
    return orlix::Unexpected(r.error());
  std::vector<const std::pair<const std::string, orlix::TensorData>*> sorted;
  sorted.reserve(tensors.size());
  for (const auto& entry : tensors) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

  ArchivePlan plan;
  plan.tensors.reserve(sorted.size());
  std::uint64_t aggregate = 0;
  for (const auto* entry : sorted) {
    const std::string& name = entry->first;
    const orlix::TensorData& value = entry->second;
    if (auto r = check_tensor_name(name, limits); !r) return orlix::Unexpected(r.error());
    std::vector<std::uint64_t> shape(value.shape().begin(), value.shape().end());
    // The payload length a copy of the elements would have (saturating: such a tensor fails the payload limit).
    std::uint64_t count = 1, payload = 0;
    for (std::uint64_t e : shape) {
      if (__builtin_mul_overflow(count, e, &count)) count = std::numeric_limits<std::uint64_t>::max();
    }
    if (__builtin_mul_overflow(count, std::uint64_t{8}, &payload)) payload = std::numeric_limits<std::uint64_t>::max();
    auto elements = check_tensor_entry_limits(name, shape, payload, limits);
    if (!elements) return orlix::Unexpected(elements.error());
    std::uint64_t bytes = 0;
    if (auto r = check_byte_count(name, *elements, bytes); !r) return orlix::Unexpected(r.error());
    if (auto r = check_payload_size(name, bytes, payload); !r) return orlix::Unexpected(r.error());
    if (auto r = add_aggregate(aggregate, payload, limits); !r) return orlix::Unexpected(r.error());
    plan.tensors.push_back(PlannedTensor{&name, value, std::move(shape), payload, 0, 0, 0});
  }

  // Positions. Every tensor's pieces end on a multiple of 8, so the entry array needs no padding.
  std::uint64_t pos = 0;
  for (PlannedTensor& t : plan.tensors) {
    if (t.name->size() > 8) {
      t.name_pos = pos;
      pos += t.name->size();
    }
    pos = (pos + 7) & ~std::uint64_t{7};
    t.shape_pos = pos;
    pos += 8 * t.shape.size();
    t.payload_pos = pos;
    pos += t.payload_bytes;
  }
  const std::uint64_t entries_pos = pos;
  const std::uint64_t root_pos = entries_pos + kEntryBytes * plan.tensors.size();
  plan.size = root_pos + kRootBytes;
  if (auto r = check_archive_limit("archive bytes", limits.archive_bytes, plan.size); !r)
    return orlix::Unexpected(r.error());

  // The bytes between payloads: for tensor i, [end of payload i-1, payload i); then the entries and the root.
  std::uint64_t meta_size = 0;
  std::uint64_t cursor = 0;
  for (const PlannedTensor& t : plan.tensors) {
    meta_size += t.payload_pos - cursor;
    cursor = t.payload_pos + t.payload_bytes;
  }
  plan.meta.assign(static_cast<std::size_t>(meta_size + (plan.size - entries_pos)), std::byte{0});
  std::byte* meta = plan.meta.data();
  cursor = 0;
  std::uint64_t meta_at = 0;
  for (PlannedTensor& t : plan.tensors) {
    const std::uint64_t head = t.payload_pos - cursor;
    std::byte* h = meta + meta_at;
    if (t.name->size() > 8) std::memcpy(h + (t.name_pos - cursor), t.name->data(), t.name->size());
    for (std::size_t a = 0; a < t.shape.size(); ++a) store_le<std::uint64_t>(h + (t.shape_pos - cursor) + 8 * a, t.shape[a]);
    if (head != 0) plan.pieces.push_back({h, head});
    if (t.payload_bytes != 0) {
      t.value = dense_of(t.value);
      plan.pieces.push_back({t.value.storage_elements().data() + t.value.offset(), t.payload_bytes});
    }
    meta_at += head;
    cursor = t.payload_pos + t.payload_bytes;
  }
  std::byte* tail = meta + meta_at;
  for (std::size_t i = 0; i < plan.tensors.size(); ++i) {
    const PlannedTensor& t = plan.tensors[i];
    const std::uint64_t e = entries_pos + kEntryBytes * i;
    std::byte* f = tail + kEntryBytes * i;
    put_str(f, e, *t.name, t.name_pos);
    put_slice(f + 8, e + 8, t.shape_pos, t.shape.size());
    put_slice(f + 16, e + 16, t.payload_pos, t.payload_bytes);
  }
  std::byte* root = tail + kEntryBytes * plan.tensors.size();
  store_le<std::uint32_t>(root, STATE_ARCHIVE_MAGIC);
  store_le<std::uint32_t>(root + 4, STATE_ARCHIVE_VERSION);
  put_str(root + 8, root_pos + 8, "f64", 0);
  root[16] = std::byte{1};
  put_slice(root + 20, root_pos + 20, entries_pos, plan.tensors.size());
  plan.pieces.push_back({tail, plan.size - entries_pos});
  return plan;
}

ArchiveResult<std::vector<std::byte>> encode_state_archive(const orlix::NamedTensorMap& tensors) {
  auto plan = plan_state_archive(tensors);
  if (!plan) return orlix::Unexpected(plan.error());
  std::vector<std::byte> out(static_cast<std::size_t>(plan->size));
  std::size_t at = 0;
  for (const ArchivePiece& p : plan->pieces) {
    if (p.size != 0) std::memcpy(out.data() + at, p.data, static_cast<std::size_t>(p.size));
    at += static_cast<std::size_t>(p.size);
  }
  return out;
}

}  // namespace orlix_archive
