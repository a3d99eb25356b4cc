// Software prefetch hints of the strided walks. A transposed operand is read (or written) one cache line per
// column of a tile, lines a whole row pitch apart, which the processor's own prefetchers do not follow; the
// walks ask for the lines of a tile ahead while they compute the current one. A prefetch never faults and
// changes no value, so the hints need no range checks.
#pragma once

#include <cstdint>

#include "strided/kernels/elementwise/detail/common.hpp"

namespace zuna::ew {

inline constexpr std::uint64_t kPrefetchTiles = 2;  // tiles ahead along a band

// One line at base + pos elements (pos in wrapping element arithmetic, as the walks compute it).
template <bool Write>
inline void prefetch_element(const double* base, std::int64_t pos) noexcept {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(pos) * sizeof(double);
  __builtin_prefetch(reinterpret_cast<const void*>(a), Write ? 1 : 0);
  // The compiler counts a prefetch as no effect at all and drops a helper that has no other effect, with
  // its callers' loops; this empty statement, which it must keep, keeps the prefetch. It emits no instruction.
  asm volatile("" : : "r"(a));
}

// The lines of tile rows [r0, r1) x columns [c0, c1) of an operand whose element (0, 0) is at b, with row
// stride tr and column stride tc: along the axis of the larger stride, the first and the last element of
// each of its runs (a run along the smaller stride of up to 8 elements spans at most two lines when that
// stride is 1; a wider one leaves lines to the demand accesses).
template <bool Write>
inline void prefetch_tile(const double* base, std::int64_t b, std::int64_t tr, std::int64_t tc, std::uint64_t r0,
                          std::uint64_t r1, std::uint64_t c0, std::uint64_t c1) noexcept {
  if (r0 >= r1 || c0 >= c1) return;
  auto at = [&](std::uint64_t r, std::uint64_t c) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(b) + r * static_cast<std::uint64_t>(tr) + c * static_cast<std::uint64_t>(tc));
  };
  if (stride_magnitude(tc) >= stride_magnitude(tr)) {
    for (std::uint64_t c = c0; c < c1; ++c) {
      prefetch_element<Write>(base, at(r0, c));
      prefetch_element<Write>(base, at(r1 - 1, c));
    }
  } else {
    for (std::uint64_t r = r0; r < r1; ++r) {
      prefetch_element<Write>(base, at(r, c0));
      prefetch_element<Write>(base, at(r, c1 - 1));
    }
  }
}

}  // namespace zuna::ew
