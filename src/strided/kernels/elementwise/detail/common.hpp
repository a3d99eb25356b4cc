// Small helpers shared by the element-wise kernels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/failure.hpp"

namespace zuna::ew {

inline constexpr std::uint64_t kDenseInlineMax = 65'535;  // contiguous unary work up to this runs inline
inline constexpr std::uint64_t kDenseChunk = 4'096;       // elements per chunk of contiguous work
inline constexpr std::uint64_t kItemsInlineMax = 16'383;  // rows / slabs / bands handled by one inline call
inline constexpr std::uint64_t kTile = 8;                 // tile edge and slab height
inline constexpr std::int64_t kSmallStride = 8;           // last-axis strides below this walk rows

// |s| as an unsigned number (the most negative stride has magnitude 2^63).
inline std::uint64_t stride_magnitude(std::int64_t s) noexcept {
  return s < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
}

inline bool small_stride(std::int64_t s) noexcept { return stride_magnitude(s) < static_cast<std::uint64_t>(kSmallStride); }

// Position arithmetic of the strided walks: wraps in two's complement instead of overflowing.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_mul(std::uint64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(a * static_cast<std::uint64_t>(b));
}

// Whether [p, p + n) and [q, q + n) (n elements) are the same run or apart.
inline bool same_or_apart(const double* p, const double* q, std::uint64_t n) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const auto b = reinterpret_cast<std::uintptr_t>(q);
  const std::uintptr_t bytes = static_cast<std::uintptr_t>(n) * sizeof(double);
  return a == b || a + bytes <= b || b + bytes <= a;
}

// Ceiling division for a non-zero divisor.
inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

// Items per chunk so that a chunk carries about 4,096 elements, at least one item.
inline std::uint64_t items_per_chunk(std::uint64_t elements_per_item) noexcept {
  const std::uint64_t c = elements_per_item <= kDenseChunk && elements_per_item != 0 ? kDenseChunk / elements_per_item : 0;
  return c == 0 ? 1 : c;
}

// Multi-index of the row-major linear number `l` over `shape` (axis 0 takes the remainder too, so a number
// beyond the element count folds back into the shape).
template <std::size_t D>
inline void unravel(std::uint64_t l, const std::array<std::uint64_t, D>& shape, std::array<std::uint64_t, D>& index) noexcept {
  for (std::size_t k = D; k-- > 1;) {
    if (shape[k] != 0) {
      index[k] = l % shape[k];
      l /= shape[k];
    } else {
      index[k] = 0;
    }
  }
  index[0] = shape[0] != 0 ? l % shape[0] : 0;
}

// Checked element access of the inline walks: layouts that passed validation never fail it.
[[noreturn]] void index_out_of_bounds(std::uint64_t len, std::uint64_t index);

inline void check_index(std::int64_t pos, std::uint64_t len) {
  if (static_cast<std::uint64_t>(pos) >= len) [[unlikely]]
    index_out_of_bounds(len, static_cast<std::uint64_t>(pos));
}

}  // namespace zuna::ew
