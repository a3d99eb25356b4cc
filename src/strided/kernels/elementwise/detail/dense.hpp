// The contiguity test of the element-wise kernels.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "strided/layout.hpp"

namespace zuna::ew {

// The run [offset, offset + n) of a view laid out row-major without gaps, or nothing. Axes of extent 1 are
// skipped whatever their stride; the running stride product must stay in the signed range.
template <std::size_t D>
std::optional<std::pair<std::uint64_t, std::uint64_t>> dense_run(const ZunaLayout<D>& l, std::uint64_t len) noexcept {
  std::int64_t expected = 1;
  for (std::size_t k = D; k-- > 0;) {
    const std::uint64_t e = l.shape[k];
    if (e == 1) continue;
    if (e > kI64Max) return std::nullopt;
    if (l.strides[k] != expected) return std::nullopt;
    if (__builtin_mul_overflow(expected, static_cast<std::int64_t>(e), &expected)) return std::nullopt;
  }
  std::uint64_t n = 1;
  bool empty = false;
  for (std::size_t k = 0; k < D; ++k) empty = empty || l.shape[k] == 0;
  if (empty) {
    n = 0;
  } else {
    for (std::size_t k = 0; k < D; ++k)
      if (__builtin_mul_overflow(n, l.shape[k], &n)) return std::nullopt;
  }
  std::uint64_t end;
  if (__builtin_add_overflow(l.offset, n, &end) || end > len) return std::nullopt;
  return std::pair{l.offset, n};
}

}  // namespace zuna::ew
