// Pieces shared by the archive's writer, reader and file code.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "archive/state_archive.hpp"

namespace orlix_archive {

static_assert(std::endian::native == std::endian::little, "the archive stores host little-endian values");

inline constexpr std::string_view kInvalidData = "InvalidData";

ArchiveError invalid_data(std::string message);

// "tensor '{}' byte count overflows usize" when 8 x count does not fit in 64 bits; else bytes = 8 x count.
ArchiveResult<void> check_byte_count(std::string_view name, std::uint64_t count, std::uint64_t& bytes);
// "tensor '{}' payload size mismatch: expected {}, actual {}".
ArchiveResult<void> check_payload_size(std::string_view name, std::uint64_t expected, std::uint64_t actual);
// Adds a payload to the running total: "aggregate tensor bytes overflow usize", then the aggregate limit.
ArchiveResult<void> add_aggregate(std::uint64_t& total, std::uint64_t payload_bytes, const StateArchiveLimits& limits);

// Unaligned little-endian loads and stores.
template <class T>
T load_le(const std::byte* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store_le(std::byte* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace orlix_archive
