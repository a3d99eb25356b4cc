// The convolution's general weight-gradient pass runs register tiles of output channels (lanes) by input
// channels (as few as there are), several blocks of output channels per item for narrow tiles. Every lane must still form its own element's sum in the scalar order (batch, then output positions
// row-major with the tap inside the input, a product rounded and then a sum rounded per term) and add it into the
// destination, so each case is compared bit for bit with that walk under every instruction set, across channel
// counts that leave partial blocks and tiles, strides, padding, dilation, taps that meet no input position,
// strided views and a destination that already holds values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "conv_test_support.hpp"
#include "ops/conv.hpp"
#include "platform/cpu.hpp"

namespace {

using namespace nn_test;

struct Case {
  int dims;
  std::uint64_t n, cin, cout;
  std::vector<std::uint64_t> in, k;
  std::uint64_t stride, pad, dil;
};

std::vector<std::uint64_t> out_extents(const Case& c) {
  std::vector<std::uint64_t> out;
  for (int a = 0; a < c.dims; ++a) out.push_back((c.in[a] + 2 * c.pad - c.dil * (c.k[a] - 1) - 1) / c.stride + 1);
  return out;
}

std::uint64_t product(const std::vector<std::uint64_t>& v) {
  std::uint64_t p = 1;
  for (std::uint64_t e : v) p *= e;
  return p;
}

// dest[co, ci, t] + (sum over n, then output positions row-major, of g · x at the tap's input position).
std::vector<double> reference(const Case& c, const std::vector<double>& g, const std::vector<double>& x,
                              const std::vector<double>& dest) {
  const std::vector<std::uint64_t> out = out_extents(c);
  const std::uint64_t positions = product(out), taps = product(c.k), in_count = product(c.in);
  std::vector<double> r = dest;
  for (std::uint64_t co = 0; co < c.cout; ++co)
    for (std::uint64_t ci = 0; ci < c.cin; ++ci)
      for (std::uint64_t tap = 0; tap < taps; ++tap) {
        const auto t = unflatten(tap, c.k);
        double sum = 0.0;
        for (std::uint64_t n = 0; n < c.n; ++n)
          for (std::uint64_t pos = 0; pos < positions; ++pos) {
            const auto o = unflatten(pos, out);
            std::uint64_t flat = 0;
            bool inside = true;
            for (int a = 0; a < c.dims && inside; ++a) {
              const std::int64_t q = std::int64_t(o[a] * c.stride + t[a] * c.dil) - std::int64_t(c.pad);
              inside = q >= 0 && q < std::int64_t(c.in[a]);
              flat = flat * c.in[a] + std::uint64_t(q);
            }
            if (!inside) continue;
            sum += g[(n * c.cout + co) * positions + pos] * x[(n * c.cin + ci) * in_count + flat];
          }
        double& d = r[(co * c.cin + ci) * taps + tap];
        d += sum;
      }
  return r;
}

// The same values with every (image, channel) run of positions dense but the channels 5 elements and the images
// 7 elements apart, from element 3 of a buffer whose gaps hold NaN.
TensorData channels_apart(const TensorData& t) {
  const auto& s = t.shape();
  std::uint64_t run = 1;
  for (std::size_t a = 2; a < s.size(); ++a) run *= s[a];
  ShapeVec strides(s.size(), 1);
  for (std::size_t a = s.size() - 1; a-- > 2;) strides[a] = strides[a + 1] * s[a + 1];
  strides[1] = run + 5;
  strides[0] = s[1] * strides[1] + 7;
  TensorData store = TensorData::full(std::vector<std::uint64_t>{3 + s[0] * strides[0]},
                                      std::numeric_limits<double>::quiet_NaN());
  TensorData view(orlix::Layout(s, strides, 3), store.storage);
  const std::vector<double> v = values(t);
  std::span<double> dst = view.storage.make_mut();
  for (std::uint64_t n = 0; n < s[0]; ++n)
    for (std::uint64_t ch = 0; ch < s[1]; ++ch)
      for (std::uint64_t p = 0; p < run; ++p) dst[3 + n * strides[0] + ch * strides[1] + p] = v[(n * s[1] + ch) * run + p];
  return view;
}

TEST(ConvWeightGradTile, EveryLaneKeepsTheScalarOrder) {
  const std::vector<Case> cases = {
      // dims n cin cout in         k       stride pad dil
      {2, 2, 3, 5, {6, 7}, {3, 3}, 1, 1, 1},         // partial block and tile, padding
      {2, 1, 9, 11, {5, 9}, {3, 2}, 2, 1, 1},        // stride 2, more channels than one tile
      {2, 2, 4, 8, {7, 6}, {2, 2}, 1, 2, 2},         // dilation with padding
      {2, 1, 2, 3, {3, 3}, {1, 1}, 1, 2, 1},         // padding beyond the kernel: taps that meet nothing
      {1, 3, 5, 6, {11}, {4}, 3, 2, 2},              // one axis
      {3, 1, 3, 4, {4, 3, 5}, {2, 2, 3}, 1, 1, 1},   // three axes
      {2, 2, 16, 16, {14, 12}, {3, 3}, 1, 1, 1},     // whole blocks, above the parallel threshold
      {2, 0, 3, 4, {3, 3}, {2, 2}, 1, 0, 2},         // no batch: every sum is 0.0
      {2, 6, 1, 16, {8, 8}, {3, 3}, 1, 1, 1},        // one input channel: the narrowest tiles, two blocks per item
      {2, 3, 2, 20, {6, 5}, {3, 2}, 1, 1, 1},        // two input channels, a last item with one block past C_out
      {1, 2, 3, 13, {9}, {3}, 2, 1, 1},              // three input channels in tiles of four
      {3, 2, 1, 9, {3, 4, 3}, {2, 2, 2}, 1, 1, 1},   // one input channel, three axes, a partial block
      // Two axes, one or two input channels, up to nine taps: every tap of a channel in one tile.
      {2, 2, 1, 11, {7, 9}, {3, 3}, 2, 1, 1},        // stride 2, a partial block
      {2, 1, 2, 20, {6, 7}, {2, 3}, 1, 2, 2},        // dilation and padding, a group with one block past C_out
      {2, 2, 1, 5, {2, 2}, {3, 3}, 1, 3, 1},         // padding beyond the kernel: whole rows meet no tap
      {2, 3, 2, 16, {5, 6}, {1, 4}, 1, 1, 1},        // one kernel row
      {2, 2, 1, 9, {13, 17}, {3, 3}, 1, 1, 1},       // more positions than one regrouped run, runs cut mid-row
  };
  const std::vector<orlix::platform::CpuFeatures> features = {orlix::platform::CpuFeatures::baseline(),
                                                              orlix::platform::CpuFeatures::avx2_fma(),
                                                              orlix::platform::CpuFeatures::avx512()};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(++i));
    const TensorData x = random_tensor(shape_of(c.n, c.cin, c.in), 70 + i);
    const TensorData w = random_tensor(shape_of(c.cout, c.cin, c.k), 80 + i);
    const TensorData g = random_tensor(shape_of(c.n, c.cout, out_extents(c)), 90 + i);
    const TensorData dest0 = random_tensor(w.shape(), 100 + i);
    const std::vector<double> want = reference(c, values(g), values(x), values(dest0));
    // Dense operands; column-major views; and channels and images lying apart, positions still in runs.
    for (int layout : {0, 1, 2}) {
      const bool views = layout == 1;
      for (const auto& f : features) {
        orlix::platform::ScopedCpuFeatures forced(f);
        TensorData gw = views ? strided_copy(dest0) : TensorData::from_vec_shapevec(dest0.shape(), values(dest0));
        const TensorData xs = views ? strided_copy(x) : layout == 2 ? channels_apart(x) : x;
        const TensorData gs = views ? strided_copy(g) : layout == 2 ? channels_apart(g) : g;
        switch (c.dims) {
          case 1: orlix_ops::conv1d_backward(gs, xs, w, c.stride, c.pad, c.dil, nullptr, &gw, nullptr); break;
          case 2: orlix_ops::conv2d_backward(gs, xs, w, c.stride, c.pad, c.dil, nullptr, &gw, nullptr); break;
          default: orlix_ops::conv3d_backward(gs, xs, w, c.stride, c.pad, c.dil, nullptr, &gw, nullptr); break;
        }
        expect_bits_equal(values(gw), want);
      }
    }
  }
}

}  // namespace
