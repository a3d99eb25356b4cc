// Register-tiled members of the conv2d element path (stride 1, unit-stride rows of input and output).
//
// A work item is a run of output rows, taken over (oh, n) with the batch fastest (so that neighbouring rows
// mostly share their kernel rows inside the input), of one block of `cb` output channels. A tile holds several
// rows that share their kernel rows, by up to `vectors` vectors of output columns, by the block's channels. Each
// vector lane holds one output element and adds that element's terms one at a time, in the element path's order:
// input channel, then kernel row, then kernel column, taps outside the input skipped (masked lanes keep their
// sum), a product rounded and then a sum rounded per term, bias added last. So every member gives the bits of
// the scalar element kernel, and the gain comes only from keeping the sums in registers, sharing each input load
// between output channels and keeping several independent sums going side by side. The narrow member (blocks of
// one channel, more rows per tile) serves few output channels, where a block of `cb` would mostly hold channels
// that are not there.
//
// Tap (kh, kw) of output (oh, ow) reads input (oh + shift + kh·step, ow + shift + kw·step): the forward has
// shift = −padding and step = dilation; the stride-1 input gradient reads the output gradient with shift =
// padding and step = −dilation (its "input channels" are the layer's output channels), and adds each sum into
// the destination instead of storing it.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"

namespace orlix_ops::nn_detail {

// Kernel widths up to this many taps keep their lane masks on the stack.
inline constexpr std::uint64_t kConv2dTileMaxKw = 16;
// Vectors of output columns per tile at most.
inline constexpr std::uint64_t kConv2dTileMaxVectors = 3;

// One run of output columns [ow0, ow0 + nv·lanes) of every row, with the lanes each kernel column may add into
// (masked tiles: lanes whose tap lies outside the input row, or past the row's end) and the lanes stored.
struct Conv2dColumnTile {
  std::int64_t ow0 = 0;
  std::uint32_t nv = 0;
  bool masked = false;
  std::uint32_t store_bits[kConv2dTileMaxVectors] = {};
  std::uint32_t tap_bits[kConv2dTileMaxKw * kConv2dTileMaxVectors] = {};  // [kw · nv + t]
};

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
  // The column tiles every row is cut into, and the rows of one work item.
  const Conv2dColumnTile* cols = nullptr;
  std::uint64_t col_count = 0;
  std::uint64_t rows_per_item = 1;
};

using Conv2dTileItemFn = void (*)(const Conv2dTileContext&, std::uint64_t item);

// One row per instruction set; the baseline has no member (item null) and runs the sweep path. Items are
// numbered (row run · blocks + block).
struct Conv2dTileKernel {
  Conv2dTileItemFn item = nullptr;  // blocks of cb output channels
  std::uint64_t cb = 0;
  Conv2dTileItemFn narrow = nullptr;  // blocks of one output channel
  std::uint64_t lanes = 0;            // output columns per vector
};
inline constexpr Conv2dTileKernel kConv2dTileBaseline{};
extern const Conv2dTileKernel kConv2dTileAvx2;    // conv2d_tile_avx2.cpp
extern const Conv2dTileKernel kConv2dTileAvx512;  // conv2d_tile_avx512.cpp
inline constexpr tavrel::IsaTable<Conv2dTileKernel> kConv2dTile{kConv2dTileBaseline, kConv2dTileAvx2,
                                                                kConv2dTileAvx512};

// The member of the process's instruction set.
inline const Conv2dTileKernel& conv2d_tile_kernel() noexcept { return kConv2dTile.current(); }

}  // namespace orlix_ops::nn_detail
