// Register-tiled members of the conv2d element path (stride 1, unit-stride rows of input and output).
//
// A work item is one output row (n, oh) of a block of `cb` output channels. Each vector lane holds one output
// element and adds that element's terms one at a time, in the element path's order: input channel, then kernel
// row, then kernel column, taps in the padding skipped (masked lanes keep their sum), a product rounded and then
// a sum rounded per term, bias added last. So every member gives the bits of the scalar element kernel, and the
// gain comes only from keeping the sums in registers and sharing each input load between output channels.
#pragma once

#include <cstdint>

namespace orlix_ops::nn_detail {

struct Conv2dTileContext {
  std::uint64_t n = 0, cin = 0, cout = 0;
  std::uint64_t in_h = 0, in_w = 0, k_h = 0, k_w = 0, out_h = 0, out_w = 0, pad = 0, dil = 1;
  const double* x = nullptr;  // element (0, 0, 0, 0) of the input; axis 3 has unit stride
  std::uint64_t xs0 = 0, xs1 = 0, xs2 = 0;
  // Weights regrouped per channel block: [block][ci][kh][kw][cb], channels past C_out hold 0 (never stored).
  const double* wpack = nullptr;
  std::uint64_t blocks = 0;
  double* y = nullptr;  // element (0, 0, 0, 0) of the output; axis 3 has unit stride
  std::uint64_t ys0 = 0, ys1 = 0, ys2 = 0;
  const double* bias = nullptr;  // C_out dense values, or none
};

using Conv2dTileItemFn = void (*)(const Conv2dTileContext&, std::uint64_t item);

struct Conv2dTileKernel {
  Conv2dTileItemFn item = nullptr;  // none: the processor has no vector member, the sweep path runs
  std::uint64_t cb = 0;             // output channels per block
};

// Kernel widths up to this many taps keep their lane masks on the stack.
inline constexpr std::uint64_t kConv2dTileMaxKw = 16;

// The widest member the processor has (from the platform's CPU-feature check).
Conv2dTileKernel conv2d_tile_kernel();

// Items are numbered ((n * out_h + oh) * blocks + block): neighbouring items share their input rows.
void conv2d_tile_item_avx2(const Conv2dTileContext& c, std::uint64_t item);
void conv2d_tile_item_avx512(const Conv2dTileContext& c, std::uint64_t item);
inline constexpr std::uint64_t kConv2dTileCbAvx2 = 4;  // output channels per block of each member
inline constexpr std::uint64_t kConv2dTileCbAvx512 = 8;

}  // namespace orlix_ops::nn_detail
