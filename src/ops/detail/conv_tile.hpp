// Register-tiled members of the conv2d element path (stride 1, unit-stride rows of input and output).
//
// A work item is one output row (n, oh) of a block of `cb` output channels. Each vector lane holds one output
// element and adds that element's terms one at a time, in the element path's order: input channel, then kernel
// row, then kernel column, taps outside the input skipped (masked lanes keep their sum), a product rounded and
// then a sum rounded per term, bias added last. So every member gives the bits of the scalar element kernel, and
// the gain comes only from keeping the sums in registers and sharing each input load between output channels.
//
// Tap (kh, kw) of output (oh, ow) reads input (oh + shift + kh·step, ow + shift + kw·step): the forward has
// shift = −padding and step = dilation; the stride-1 input gradient reads the output gradient with shift =
// padding and step = −dilation (its "input channels" are the layer's output channels), and adds each sum into
// the destination instead of storing it.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"

namespace orlix_ops::nn_detail {

struct Conv2dTileContext {
  std::uint64_t n = 0, cin = 0, cout = 0;
  std::uint64_t in_h = 0, in_w = 0, k_h = 0, k_w = 0, out_h = 0, out_w = 0;
  std::int64_t shift = 0, step = 1;
  const double* x = nullptr;  // element (0, 0, 0, 0) of the input; axis 3 has unit stride
  std::uint64_t xs0 = 0, xs1 = 0, xs2 = 0;
  // Weights regrouped per channel block: [block][ci][kh][kw][cb], channels past C_out hold 0 (never stored).
  const double* wpack = nullptr;
  std::uint64_t blocks = 0;
  double* y = nullptr;  // element (0, 0, 0, 0) of the output; axis 3 has unit stride
  std::uint64_t ys0 = 0, ys1 = 0, ys2 = 0;
  const double* bias = nullptr;  // C_out dense values, or none
  bool accumulate = false;       // y = y + sum (no bias) instead of y = sum (+ bias)
};

using Conv2dTileItemFn = void (*)(const Conv2dTileContext&, std::uint64_t item);

// One row per instruction set; the baseline has no member (item null) and runs the sweep path.
struct Conv2dTileKernel {
  Conv2dTileItemFn item = nullptr;
  std::uint64_t cb = 0;  // output channels per block
};
inline constexpr Conv2dTileKernel kConv2dTileBaseline{};
extern const Conv2dTileKernel kConv2dTileAvx2;    // conv2d_tile_avx2.cpp
extern const Conv2dTileKernel kConv2dTileAvx512;  // conv2d_tile_avx512.cpp
inline constexpr tavrel::IsaTable<Conv2dTileKernel> kConv2dTile{kConv2dTileBaseline, kConv2dTileAvx2,
                                                                kConv2dTileAvx512};

// Kernel widths up to this many taps keep their lane masks on the stack.
inline constexpr std::uint64_t kConv2dTileMaxKw = 16;

// The member of the process's instruction set. Items are numbered ((n * out_h + oh) * blocks + block):
// neighbouring items share their input rows.
inline const Conv2dTileKernel& conv2d_tile_kernel() noexcept { return kConv2dTile.current(); }

}  // namespace orlix_ops::nn_detail
