// The choice of the register-tiled conv2d element member and the passes that run it: the forward and the
// stride-1 input gradient.
#include <algorithm>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "ops/detail/conv_impl.hpp"
#include "ops/detail/conv_tile.hpp"

namespace orlix_ops::nn_detail {

namespace {

struct TileBody {
  const Conv2dTileContext* ctx;
  Conv2dTileItemFn fn;
  void operator()(std::uint64_t i) const { fn(*ctx, i); }
};

// Output elements per channel that a work item covers at least (whole rows): small images take several rows to
// an item, so that the item's fixed costs (its weights, its column tiles) are shared.
constexpr std::uint64_t kTileItemColumns = 128;

// The column tiles of every output row: runs of up to kConv2dTileMaxVectors vectors, cut at the edges of the
// columns whose taps all lie inside the input row (only the border tiles are masked), with their lane masks.
std::vector<Conv2dColumnTile> column_tiles(const Conv2dTileContext& c, std::uint64_t lanes) {
  const std::int64_t L = static_cast<std::int64_t>(lanes);
  const std::int64_t out_w = static_cast<std::int64_t>(c.out_w), in_w = static_cast<std::int64_t>(c.in_w);
  const std::int64_t last_tap = static_cast<std::int64_t>(c.k_w - (c.k_w > 0)) * c.step;
  const std::int64_t in_lo = -c.shift - std::min<std::int64_t>(0, last_tap);
  const std::int64_t in_hi = std::min<std::int64_t>(out_w, in_w - c.shift - std::max<std::int64_t>(0, last_tap));
  const std::int64_t vmax = static_cast<std::int64_t>(kConv2dTileMaxVectors);
  std::vector<Conv2dColumnTile> tiles;
  for (std::int64_t ow0 = 0; ow0 < out_w;) {
    std::int64_t nv = std::min<std::int64_t>(vmax, (out_w - ow0 + L - 1) / L);
    if (ow0 < in_lo) {
      nv = std::min<std::int64_t>(nv, (in_lo - ow0 + L - 1) / L);
    } else if (ow0 + nv * L > in_hi && ow0 + L <= in_hi) {
      nv = (in_hi - ow0) / L;
    }
    Conv2dColumnTile t;
    t.ow0 = ow0;
    t.nv = static_cast<std::uint32_t>(nv);
    t.masked = !(ow0 >= in_lo && ow0 + nv * L <= in_hi);
    for (std::int64_t v = 0; v < nv; ++v) {
      // Stores reach the columns below out_w.
      const std::int64_t left = out_w - (ow0 + v * L);
      t.store_bits[v] = left >= L ? (1u << L) - 1 : (1u << left) - 1;
      if (!t.masked) continue;
      // Per kernel column, the lanes whose column is an output and whose tap lies inside the input row.
      for (std::uint64_t kw = 0; kw < c.k_w; ++kw) {
        const std::int64_t tap_shift = static_cast<std::int64_t>(kw) * c.step + c.shift;
        std::uint32_t bits = 0;
        for (std::int64_t j = 0; j < L; ++j) {
          const std::int64_t col = ow0 + v * L + j, ic = col + tap_shift;
          if (col < out_w && ic >= 0 && ic < in_w) bits |= 1u << j;
        }
        t.tap_bits[kw * static_cast<std::uint64_t>(nv) + static_cast<std::uint64_t>(v)] = bits;
      }
    }
    tiles.push_back(t);
    ow0 += nv * L;
  }
  return tiles;
}

// Packs the weight per block of cb destination channels, [block][source channel][kh][kw][cb] (channels past
// the end hold 0 and are never stored), and runs every item: a run of destination rows of one block. Few
// destination channels take the narrow member (blocks of one). `weight_at(dst, src, kh, kw)` reads the tap of
// destination channel dst and source channel src.
template <class WeightAt>
void run_tiles(const Conv2dTileKernel& kernel, Conv2dTileContext& c, std::uint64_t total, WeightAt weight_at) {
  const bool narrow = kernel.narrow != nullptr && c.cout * 2 <= kernel.cb;
  const Conv2dTileItemFn fn = narrow ? kernel.narrow : kernel.item;
  const std::uint64_t cb = narrow ? 1 : kernel.cb;
  const std::uint64_t blocks = (c.cout + cb - 1) / cb;
  const std::uint64_t taps = c.k_h * c.k_w;
  // As large as the weights: a refusal fails the call ("memory allocation of <bytes> bytes failed").
  std::vector<double, dwellmire::BufferStdAllocator<double>> wpack(blocks * c.cin * taps * cb, 0.0);
  for (std::uint64_t co = 0; co < c.cout; ++co)
    for (std::uint64_t ci = 0; ci < c.cin; ++ci)
      for (std::uint64_t kh = 0; kh < c.k_h; ++kh)
        for (std::uint64_t kw = 0; kw < c.k_w; ++kw)
          wpack[(((co / cb) * c.cin + ci) * taps + kh * c.k_w + kw) * cb + co % cb] = weight_at(co, ci, kh, kw);
  c.wpack = wpack.data();
  c.blocks = blocks;
  const std::vector<Conv2dColumnTile> cols = column_tiles(c, kernel.lanes);
  c.cols = cols.data();
  c.col_count = cols.size();
  // Rows per item; a call of several rows keeps at least two items (the split rule counts rows by blocks).
  const std::uint64_t rows = c.n * c.out_h;
  std::uint64_t per = std::max<std::uint64_t>(1, kTileItemColumns / std::max<std::uint64_t>(1, c.out_w));
  if (blocks < 2) per = std::min(per, std::max<std::uint64_t>(1, rows / 2));
  c.rows_per_item = per;
  const std::uint64_t items = (rows + per - 1) / per * blocks;
  if (total < kIndexParallelThreshold || rows * blocks < 2) {
    for (std::uint64_t i = 0; i < items; ++i) fn(c, i);
  } else {
    palvar::for_each_index_with(items, TileBody{&c, fn});
  }
}

void set_source(Conv2dTileContext& c, const View<4>& x) {
  c.x = x.data + x.off;
  c.xs0 = x.st[0];
  c.xs1 = x.st[1];
  c.xs2 = x.st[2];
}

void set_destination(Conv2dTileContext& c, const MutView<4>& y) {
  c.y = y.data + y.off;
  c.ys0 = y.st[0];
  c.ys1 = y.st[1];
  c.ys2 = y.st[2];
}

}  // namespace

bool conv2d_forward_tiled(const ConvGeom<2>& g, const TensorData& input, const TensorData& weight,
                          const double* bias, TensorData& output) {
  // The tiles load whole vectors of neighbouring columns: stride 1 and unit-stride rows on both sides (a row of
  // one column has no neighbours; a single output column still reads several input columns).
  if (g.stride != 1 || g.k[1] > kConv2dTileMaxKw) return false;
  if ((g.in[1] > 1 && input.strides()[3] != 1) || (g.out[1] > 1 && output.strides()[3] != 1)) return false;
  const Conv2dTileKernel kernel = conv2d_tile_kernel();
  if (kernel.item == nullptr) return false;
  const std::uint64_t total = output.numel();
  if (total == 0) return true;

  Conv2dTileContext c;
  c.n = g.n;
  c.cin = g.cin;
  c.cout = g.cout;
  c.in_h = g.in[0];
  c.in_w = g.in[1];
  c.k_h = g.k[0];
  c.k_w = g.k[1];
  c.out_h = g.out[0];
  c.out_w = g.out[1];
  c.shift = -static_cast<std::int64_t>(g.pad);
  c.step = static_cast<std::int64_t>(g.dil);
  set_source(c, view_of<4>(input));
  set_destination(c, mut_view_of<4>(output));
  c.bias = bias;
  const View<4> w = view_of<4>(weight);
  run_tiles(kernel, c, total, [&](std::uint64_t co, std::uint64_t ci, std::uint64_t kh, std::uint64_t kw) {
    return w.data[w.off + co * w.st[0] + ci * w.st[1] + kh * w.st[2] + kw * w.st[3]];
  });
  return true;
}

bool conv2d_backward_input_tiled(const ConvGeom<2>& g, const View<4>& grad_output, const View<4>& weight,
                                 const MutView<4>& grad_input) {
  // Input element (ih, iw) takes, for every output channel and tap (kh, kw) in order, the output gradient at
  // (ih + pad − kh·dil, iw + pad − kw·dil): a forward over the output gradient with shift = pad, step = −dil.
  if (g.stride != 1 || g.k[1] > kConv2dTileMaxKw) return false;
  if ((g.out[1] > 1 && grad_output.st[3] != 1) || (g.in[1] > 1 && grad_input.st[3] != 1)) return false;
  const Conv2dTileKernel kernel = conv2d_tile_kernel();
  if (kernel.item == nullptr) return false;
  const std::uint64_t total = g.n * g.cin * g.in[0] * g.in[1];
  if (total == 0) return true;

  Conv2dTileContext c;
  c.n = g.n;
  c.cin = g.cout;
  c.cout = g.cin;
  c.in_h = g.out[0];
  c.in_w = g.out[1];
  c.k_h = g.k[0];
  c.k_w = g.k[1];
  c.out_h = g.in[0];
  c.out_w = g.in[1];
  c.shift = static_cast<std::int64_t>(g.pad);
  c.step = -static_cast<std::int64_t>(g.dil);
  set_source(c, grad_output);
  set_destination(c, grad_input);
  c.accumulate = true;
  run_tiles(kernel, c, total, [&](std::uint64_t ci, std::uint64_t co, std::uint64_t kh, std::uint64_t kw) {
    return weight.data[weight.off + co * weight.st[0] + ci * weight.st[1] + kh * weight.st[2] + kw * weight.st[3]];
  });
  return true;
}

}  // namespace orlix_ops::nn_detail
