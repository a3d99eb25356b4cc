// The choice of the register-tiled conv2d element member and the forward pass that runs it.
#include <algorithm>
#include <vector>

#include "ops/detail/conv_impl.hpp"
#include "ops/detail/conv_tile.hpp"

namespace orlix_ops::nn_detail {

namespace {

struct TileBody {
  const Conv2dTileContext* ctx;
  Conv2dTileItemFn fn;
  void operator()(std::uint64_t i) const { fn(*ctx, i); }
};

}  // namespace

bool conv2d_forward_tiled(const ConvGeom<2>& g, const TensorData& input, const TensorData& weight,
                          const double* bias, TensorData& output) {
  // The tiles load whole vectors of neighbouring columns: stride 1 and unit-stride rows on both sides.
  if (g.stride != 1 || g.k[1] > kConv2dTileMaxKw) return false;
  if (g.out[1] > 1 && (input.strides()[3] != 1 || output.strides()[3] != 1)) return false;
  const Conv2dTileKernel kernel = conv2d_tile_kernel();
  if (kernel.item == nullptr) return false;
  const std::uint64_t total = output.numel();
  if (total == 0) return true;

  const std::uint64_t cb = kernel.cb;
  const std::uint64_t blocks = (g.cout + cb - 1) / cb;
  const std::uint64_t taps = g.k[0] * g.k[1];
  const View<4> w = view_of<4>(weight);
  std::vector<double> wpack(blocks * g.cin * taps * cb, 0.0);
  for (std::uint64_t co = 0; co < g.cout; ++co)
    for (std::uint64_t ci = 0; ci < g.cin; ++ci)
      for (std::uint64_t kh = 0; kh < g.k[0]; ++kh)
        for (std::uint64_t kw = 0; kw < g.k[1]; ++kw)
          wpack[(((co / cb) * g.cin + ci) * taps + kh * g.k[1] + kw) * cb + co % cb] =
              w.data[w.off + co * w.st[0] + ci * w.st[1] + kh * w.st[2] + kw * w.st[3]];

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
  c.pad = g.pad;
  c.dil = g.dil;
  const View<4> x = view_of<4>(input);
  c.x = x.data + x.off;
  c.xs0 = x.st[0];
  c.xs1 = x.st[1];
  c.xs2 = x.st[2];
  c.wpack = wpack.data();
  c.blocks = blocks;
  const MutView<4> y = mut_view_of<4>(output);
  c.y = y.data + y.off;
  c.ys0 = y.st[0];
  c.ys1 = y.st[1];
  c.ys2 = y.st[2];
  c.bias = bias;

  const std::uint64_t items = g.n * g.out[0] * blocks;
  if (total < kIndexParallelThreshold || items < 2) {
    for (std::uint64_t i = 0; i < items; ++i) kernel.item(c, i);
  } else {
    palvar::for_each_index_with(items, TileBody{&c, kernel.item});
  }
  return true;
}

}  // namespace orlix_ops::nn_detail
