// Vector members of two-dimensional max pooling over 2 x 2 windows with stride 2, no padding and no dilation,
// the rows of every operand of unit stride.
//
// Window (oh, ow) reads the four elements (2·oh + i, 2·ow + j), taken in scan order: (0, 0), (0, 1), (1, 0),
// (1, 1). The lanes hold neighbouring windows of one output row, and each applies the scalar rule step by step:
// the first tap is the maximum, a later one replaces it only when strictly greater (a compare and a select, so
// NaN and the sign of zero go as in the scalar scan). The fill writes every element of a window: +0.0 plus the
// window's gradient (0.0 + g) at the maximum unless that is a NaN, +0.0 elsewhere, the bits of adding into a
// zeroed tensor.
//
// Work is counted in the pooling's row segments (output rows cut into runs of kSegment windows): a call covers
// the segments [first, end) and walks its rows without divisions.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"

namespace orlix_ops::nn_detail {

struct Pool2dPairContext {
  std::uint64_t c = 0, out_h = 0, out_w = 0;
  std::uint64_t segment = 1;   // windows per segment of an output row
  std::uint64_t segments = 1;  // segments per output row
  const double* x = nullptr;   // input element (0, 0, 0, 0); the last axis has unit stride
  std::uint64_t xs0 = 0, xs1 = 0, xs2 = 0;
  const double* g = nullptr;  // output gradient (fill only), unit stride along the last axis
  std::uint64_t gs0 = 0, gs1 = 0, gs2 = 0;
  double* out = nullptr;  // the pooled output, or the input gradient (fill); unit stride along the last axis
  std::uint64_t os0 = 0, os1 = 0, os2 = 0;
};

using Pool2dPairFn = void (*)(const Pool2dPairContext&, std::uint64_t first, std::uint64_t end);

// One row per instruction set; the baseline has none (null) and runs the scalar scans.
struct Pool2dPairKernel {
  Pool2dPairFn max_forward = nullptr;
  Pool2dPairFn max_fill = nullptr;
};
inline constexpr Pool2dPairKernel kPool2dPairBaseline{};
extern const Pool2dPairKernel kPool2dPairAvx2;    // pool2d_tile_avx2.cpp
extern const Pool2dPairKernel kPool2dPairAvx512;  // pool2d_tile_avx512.cpp
inline constexpr tavrel::IsaTable<Pool2dPairKernel> kPool2dPair{kPool2dPairBaseline, kPool2dPairAvx2,
                                                                kPool2dPairAvx512};

inline const Pool2dPairKernel& pool2d_pair_kernel() noexcept { return kPool2dPair.current(); }

}  // namespace orlix_ops::nn_detail
