// The choice of the register-tiled weight-gradient member and the pass that runs it.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "ops/detail/conv_impl.hpp"
#include "strided/kernels/elementwise/gather.hpp"
#include "ops/detail/conv_wgrad_tile.hpp"

namespace orlix_ops::nn_detail {

namespace {

template <int S>
WgradTileItemFn<S> item_of(const WgradTileKernel& k, std::size_t width) {
  if constexpr (S == 1) return k.item1[width];
  if constexpr (S == 2) return k.item2[width];
  if constexpr (S == 3) return k.item3[width];
}

// Sized by the kernel's taps: a refusal fails the call and leaves the scratch as it was.
thread_local std::vector<std::uint32_t, dwellmire::BufferStdAllocator<std::uint32_t>> tls_taps_scratch;

template <int S>
struct WgradBody {
  const WgradTileContext<S>* ctx;
  WgradTileItemFn<S> fn;
  void operator()(std::uint64_t i) const { fn(*ctx, i); }
};

}  // namespace

std::uint32_t* wgrad_taps_scratch(std::uint64_t n) {
  if (tls_taps_scratch.size() < n) tls_taps_scratch.resize(n);
  return tls_taps_scratch.data();
}

template <int S>
bool conv_weight_grad_tiled(const ConvGeom<S>& g, const View<S + 2>& go, const View<S + 2>& x,
                            const MutView<S + 2>& dest) {
  const WgradTileKernel& kernel = kWgradTile.current();
  const std::size_t width = wgrad_tile_width(g.cin);
  WgradTileItemFn<S> fn = item_of<S>(kernel, width);
  if (fn == nullptr) return false;
  std::uint64_t taps = 1, out_count = 1;
  for (int a = 0; a < S; ++a) {
    taps *= g.k[a];
    out_count *= g.out[a];
  }
  if (g.cout == 0 || g.cin == 0 || taps == 0) return true;
  const std::uint64_t lanes = kernel.lanes;
  // Positions one dense row-major run per (n, channel).
  bool runs = go.st[S + 1] == 1;
  for (int a = S - 1, step = 1; a > 0 && runs; --a) {
    step *= static_cast<int>(g.out[a]);
    runs = go.st[1 + a] == static_cast<std::uint64_t>(step);
  }
  // Few input channels and taps, positions in runs: every tap of a channel in one tile.
  bool all_taps = false;
  if constexpr (S == 2) all_taps = kernel.taps2 != nullptr && runs && g.cin <= kWgradTapsCin && taps <= kWgradTapsMax;

  WgradTileContext<S> c;
  c.n = g.n;
  c.cin = g.cin;
  c.cout = g.cout;
  c.in = g.in;
  c.k = g.k;
  c.out = g.out;
  c.stride = g.stride;
  c.pad = g.pad;
  c.dil = g.dil;
  c.blocks = (g.cout + lanes - 1) / lanes;
  const std::uint64_t rows = kWgradTileRows[width];
  c.ci_tiles = (g.cin + rows - 1) / rows;
  c.out_count = out_count;
  c.x = x;
  c.go = go;
  c.dest = dest;

  const std::uint64_t per_group = all_taps ? kernel.taps_blocks : kWgradTileBlocks[width];
  const std::uint64_t groups = (c.blocks + per_group - 1) / per_group;
  const std::uint64_t items = all_taps ? groups * g.cin : groups * c.ci_tiles * taps;
  const std::uint64_t work = g.n * out_count * taps * g.cout * g.cin;
  const auto run_items = [&] {
    if (items < 2 || work < kIndexParallelThreshold * 64) {
      for (std::uint64_t i = 0; i < items; ++i) fn(c, i);
    } else {
      palvar::for_each_index_with(items, WgradBody<S>{&c, fn});
    }
  };
  if constexpr (S == 2) {
    if (all_taps) {
      fn = kernel.taps2;
      run_items();
      return true;
    }
  }

  // The output gradient channel-last per block of lanes, read once through its layout (positions row-major).
  // Lanes past C_out in the last block hold 0.0.
  const std::uint64_t pack_len = c.blocks * g.n * out_count * lanes;
  // As large as the output gradient: a refusal fails the call instead of escaping as an unsized failure.
  std::unique_ptr<double[]> pack(new (std::nothrow) double[pack_len]);
  if (!pack) orlix::buffer_allocation_failure(pack_len * sizeof(double));
  if (g.cout % lanes != 0) std::fill(pack.get() + (c.blocks - 1) * g.n * out_count * lanes, pack.get() + pack_len, 0.0);
  // Positions one dense row-major run per (n, channel): a block's channels regrouped position by position.
  if (runs) {
    for (std::uint64_t b = 0; b < c.blocks; ++b)
      for (std::uint64_t n = 0; n < g.n; ++n) {
        const std::uint64_t channels = std::min(lanes, g.cout - b * lanes);
        zuna::gather_block(go.data + go.off + n * go.st[0] + b * lanes * go.st[1], 1,
                           static_cast<std::int64_t>(go.st[1]), out_count, channels,
                           pack.get() + (b * g.n + n) * out_count * lanes, lanes);
      }
  }
  for (std::uint64_t n = 0; n < g.n && !runs; ++n)
    for (std::uint64_t co = 0; co < g.cout; ++co) {
      double* dst = pack.get() + ((co / lanes * g.n + n) * out_count) * lanes + co % lanes;
      const std::uint64_t base = go.off + n * go.st[0] + co * go.st[1];
      std::array<std::uint64_t, S> o{};
      std::uint64_t src = base;
      for (std::uint64_t pos = 0; pos < out_count; ++pos) {
        dst[pos * lanes] = go.data[src];
        // Next position, last axis fastest.
        for (int a = S - 1; a >= 0; --a) {
          src += go.st[2 + a];
          if (++o[a] < g.out[a]) break;
          src -= o[a] * go.st[2 + a];
          o[a] = 0;
        }
      }
    }
  c.gopack = pack.get();
  run_items();
  return true;
}

template bool conv_weight_grad_tiled<1>(const ConvGeom<1>&, const View<3>&, const View<3>&, const MutView<3>&);
template bool conv_weight_grad_tiled<2>(const ConvGeom<2>&, const View<4>&, const View<4>&, const MutView<4>&);
template bool conv_weight_grad_tiled<3>(const ConvGeom<3>&, const View<5>&, const View<5>&, const MutView<5>&);

}  // namespace orlix_ops::nn_detail
