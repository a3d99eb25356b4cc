// The gather step of index selection along a line, compiled once per instruction set:
//     out[c] = src[idx[c]]  for c < n, while 0 <= idx[c] < limit,
// each index value truncated toward zero. It stops at the first value outside [0, limit) (NaN included) and
// returns how many elements it wrote, so the caller can handle that value on its checked path. `limit` is at most
// 2^31, so positions fit a 32-bit lane. The members differ only in how many elements one step takes.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"

namespace orlix_ops::detail {

using IndexTakeFn = std::uint64_t (*)(double* out, const double* src, const double* idx, std::uint64_t n,
                                      double limit);

struct IndexTakeKernels {
  IndexTakeFn take;
};
extern const IndexTakeKernels kIndexTakeBaseline;  // index_take.cpp
extern const IndexTakeKernels kIndexTakeAvx2;      // index_take_avx2.cpp (also serves avx512)
inline constexpr tavrel::IsaTable<IndexTakeKernels> kIndexTake{kIndexTakeBaseline, kIndexTakeAvx2, kIndexTakeAvx2};

// The largest line length the kernels take (positions in 32-bit lanes).
inline constexpr std::uint64_t kIndexTakeMaxExtent = std::uint64_t{1} << 31;

inline IndexTakeFn index_take() noexcept { return kIndexTake.current().take; }

// The scalar step, shared by the members for the elements left over.
inline std::uint64_t index_take_scalar(double* out, const double* src, const double* idx, std::uint64_t c,
                                       std::uint64_t n, double limit) {
  for (; c < n; ++c) {
    const double v = idx[c];
    if (!(v >= 0.0 && v < limit)) break;
    out[c] = src[static_cast<std::int32_t>(v)];
  }
  return c;
}

}  // namespace orlix_ops::detail
