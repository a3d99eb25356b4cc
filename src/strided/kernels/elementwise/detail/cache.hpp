// The last-level cache size that decides when contiguous and strided binary maps go parallel, with a test
// override so that the parallel paths can be exercised on small tensors.
#pragma once

#include <cstdint>
#include <optional>

namespace zuna::ew {

// l3 of the process-wide cache sizes, or the override when one is set.
std::uint64_t l3_cache_bytes();

// 24 bytes per element (two operands read, one written), saturating, strictly above `l3`.
constexpr bool binary_exceeds_cache(std::uint64_t n, std::uint64_t l3) noexcept {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(n, std::uint64_t{24}, &bytes)) bytes = ~std::uint64_t{0};
  return bytes > l3;
}

// Test hook: replaces the measured l3 until reset with nullopt.
void set_l3_override_for_testing(std::optional<std::uint64_t> bytes) noexcept;

}  // namespace zuna::ew
