// Register-tiled members of the convolution's general weight-gradient pass (any stride, padding and dilation).
//
// A weight-gradient element (co, ci, taps) is one running sum from 0.0 over the batch, then over the output
// positions in row-major order whose tap lies inside the input, of grad_output · input, each product rounded
// before it is added; the finished sum is added into the destination. The tiles keep that order for every
// element: a vector lane holds one output channel of a block, a tile holds `rows` input channels of one tap,
// and each step adds one position's products to all of them, so every member gives the scalar kernel's bits.
// The gain is in sharing each load of the output gradient (packed channel-last per block) among the tile's
// input channels and keeping the sums in registers.
#pragma once

#include <cstdint>

#include "ops/detail/conv_common.hpp"
#include "simd/isa.hpp"

namespace orlix_ops::nn_detail {

template <int S>
struct WgradTileContext {
  std::uint64_t n = 0, cin = 0, cout = 0;
  std::array<std::uint64_t, S> in{}, k{}, out{};
  std::uint64_t stride = 1, pad = 0, dil = 1;
  // The output gradient regrouped per block of `lanes` output channels: [block][n][output position][lane];
  // channels past C_out hold 0 (their sums are never stored).
  const double* gopack = nullptr;
  std::uint64_t blocks = 0, ci_tiles = 0, out_count = 0;
  View<S + 2> x;        // the convolution's input
  View<S + 2> go;       // the output gradient (read by the taps member, positions one dense run per image)
  MutView<S + 2> dest;  // the weight gradient [C_out, C_in, k...]
};

template <int S>
using WgradTileItemFn = void (*)(const WgradTileContext<S>&, std::uint64_t item);

// Input channels per tile of the members: a convolution with few input channels takes the narrowest tile that
// holds them all, so no sums are formed for channels that are not there.
inline constexpr std::uint64_t kWgradTileRows[] = {1, 2, 4, 8};
inline constexpr std::size_t kWgradTileWidths = 4;
// Blocks of output channels per item at each width: narrow tiles take several blocks, so that an item keeps
// several sums going side by side (each a chain of additions that waits on its own previous step).
inline constexpr std::uint64_t kWgradTileBlocks[] = {2, 2, 2, 1};

// The member width for `cin` input channels: the narrowest that holds them, else the widest.
inline std::size_t wgrad_tile_width(std::uint64_t cin) noexcept {
  for (std::size_t w = 0; w + 1 < kWgradTileWidths; ++w)
    if (cin <= kWgradTileRows[w]) return w;
  return kWgradTileWidths - 1;
}

// Two spatial axes with up to kWgradTapsMax taps and at most kWgradTapsCin input channels: a tile of one input
// channel holds every tap at once (by `taps_blocks` blocks of output channels), so that it keeps many sums going
// side by side where a tile of one tap would hold one or two. Each position's products go to the taps whose input
// position lies inside the input, the others skipped, as in the scalar kernel. It reads the output gradient where
// it lies (its positions one dense run per image and channel), not from `gopack`.
inline constexpr std::uint64_t kWgradTapsMax = 9;
inline constexpr std::uint64_t kWgradTapsCin = 2;
// Output positions regrouped channel-last at a time by the taps member.
inline constexpr std::uint64_t kWgradTapsRun = 128;

// The calling thread's scratch of at least n words for the taps member's row and column bits (conv_wgrad_tile.cpp).
std::uint32_t* wgrad_taps_scratch(std::uint64_t n);

// One row per instruction set; the baseline has no member (null items) and runs the scalar kernel. Items are
// numbered ((group · ci_tiles + tile) · taps + tap), a group being kWgradTileBlocks[w] consecutive blocks;
// item<S>[w] is the member of tiles of kWgradTileRows[w] input channels. The taps member numbers its items
// (group · C_in + ci), a group being `taps_blocks` consecutive blocks.
struct WgradTileKernel {
  WgradTileItemFn<1> item1[kWgradTileWidths] = {};
  WgradTileItemFn<2> item2[kWgradTileWidths] = {};
  WgradTileItemFn<3> item3[kWgradTileWidths] = {};
  std::uint64_t lanes = 0;  // output channels per block
  WgradTileItemFn<2> taps2 = nullptr;
  std::uint64_t taps_blocks = 0;
};
inline constexpr WgradTileKernel kWgradTileBaseline{};
extern const WgradTileKernel kWgradTileAvx2;    // conv_wgrad_tile_avx2.cpp
extern const WgradTileKernel kWgradTileAvx512;  // conv_wgrad_tile_avx512.cpp
inline constexpr tavrel::IsaTable<WgradTileKernel> kWgradTile{kWgradTileBaseline, kWgradTileAvx2, kWgradTileAvx512};

}  // namespace orlix_ops::nn_detail
