// conv2d's element path with stride 1 runs register tiles of several output channels by several vectors of
// output columns. Every lane must still add its own element's terms in the element order (channel, kernel row,
// kernel column, taps in the padding skipped, bias last), so each case is compared bit for bit with a scalar
// walk in that order, under every forced instruction set, across channel counts that leave a partial block,
// rows narrower and wider than a tile, padding, dilation, kernel widths, row-pitched views, and weights whose
// taps only ever meet the padding holding infinities (zero-filled padding would turn them into NaN). The stride-1
// input gradient runs on the same tiles and is held to its own element order the same way.
#include <gtest/gtest.h>

#include <cmath>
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
  std::uint64_t n, cin, cout, h, w, kh, kw, pad, dil;
  bool bias, views, inf_border_weights;
};

std::uint64_t out_extent(std::uint64_t in, std::uint64_t k, std::uint64_t pad, std::uint64_t dil) {
  return in + 2 * pad - dil * (k - 1);
}

std::vector<double> reference(const Case& c, const std::vector<double>& x, const std::vector<double>& w,
                              const std::vector<double>* bias) {
  const std::uint64_t oh_n = out_extent(c.h, c.kh, c.pad, c.dil), ow_n = out_extent(c.w, c.kw, c.pad, c.dil);
  std::vector<double> y;
  for (std::uint64_t n = 0; n < c.n; ++n)
    for (std::uint64_t co = 0; co < c.cout; ++co)
      for (std::uint64_t oh = 0; oh < oh_n; ++oh)
        for (std::uint64_t ow = 0; ow < ow_n; ++ow) {
          double sum = 0.0;
          for (std::uint64_t ci = 0; ci < c.cin; ++ci)
            for (std::uint64_t i = 0; i < c.kh; ++i) {
              const std::int64_t ih = std::int64_t(oh) - std::int64_t(c.pad) + std::int64_t(i * c.dil);
              if (ih < 0 || ih >= std::int64_t(c.h)) continue;
              for (std::uint64_t j = 0; j < c.kw; ++j) {
                const std::int64_t iw = std::int64_t(ow) - std::int64_t(c.pad) + std::int64_t(j * c.dil);
                if (iw < 0 || iw >= std::int64_t(c.w)) continue;
                sum += x[((n * c.cin + ci) * c.h + std::uint64_t(ih)) * c.w + std::uint64_t(iw)] *
                       w[((co * c.cin + ci) * c.kh + i) * c.kw + j];
              }
            }
          if (bias != nullptr) sum += (*bias)[co];
          y.push_back(sum);
        }
  return y;
}

// The same values as `t` (rank 4) in a larger buffer: unit-stride rows, but a row pitch, a channel pitch and an
// image pitch with gaps, and an element offset. The gaps hold `gap` (NaN for inputs, so a read outside a row
// shows in the result).
TensorData pitched_view(const TensorData& t, double gap) {
  const auto& s = t.shape();
  const std::uint64_t st3 = 1, st2 = s[3] + 3, st1 = st2 * s[2] + 5, st0 = st1 * s[1] + 2, off = 7;
  const std::uint64_t len = off + st0 * s[0] + 1;
  TensorData store = TensorData::full(std::vector<std::uint64_t>{len}, gap);
  TensorData view(Layout(t.shape(), ShapeVec{st0, st1, st2, st3}, off), store.storage);
  const std::vector<double> src = values(t);
  std::span<double> dst = view.storage.make_mut();
  std::uint64_t i = 0;
  for (std::uint64_t a = 0; a < s[0]; ++a)
    for (std::uint64_t b = 0; b < s[1]; ++b)
      for (std::uint64_t h = 0; h < s[2]; ++h)
        for (std::uint64_t w = 0; w < s[3]; ++w) dst[off + a * st0 + b * st1 + h * st2 + w * st3] = src[i++];
  return view;
}

TEST(ConvTile, EveryLaneKeepsTheElementOrderOnEveryPath) {
  const std::vector<Case> cases = {
      // n cin cout  h   w kh kw pad dil bias views inf
      {1, 3, 4, 5, 5, 3, 3, 1, 1, false, false, false},     // one block, one partial vector
      {2, 5, 7, 6, 13, 3, 3, 1, 1, true, false, false},     // partial channel block, row of 13
      {1, 4, 9, 4, 56, 3, 3, 1, 1, true, false, false},     // row wider than every tile, interior tiles
      {1, 2, 5, 5, 37, 5, 5, 2, 1, true, false, false},     // wider kernel, padding 2
      {1, 3, 6, 9, 30, 3, 3, 2, 2, false, false, false},    // dilation 2 with padding 2
      {1, 2, 3, 7, 19, 3, 2, 0, 3, true, false, false},     // dilation without padding
      {1, 2, 4, 4, 3, 1, 7, 3, 1, true, false, false},      // kernel wider than the input row
      {1, 3, 5, 3, 40, 2, 4, 3, 1, true, false, false},     // padding larger than half the kernel
      {1, 1, 2, 1, 1, 1, 1, 0, 1, true, false, false},      // a single element
      {2, 3, 6, 5, 21, 3, 3, 1, 1, true, true, false},      // row-pitched input and output views
      {1, 2, 5, 4, 18, 3, 3, 1, 1, true, true, true},       // infinite weights meeting only the padding
      {2, 4, 8, 12, 40, 3, 3, 1, 1, true, false, false},    // above the parallel threshold
      {1, 0, 3, 4, 9, 3, 3, 1, 1, true, false, false},      // no input channels: bias only
      // Runs of rows over (row, image) in one item, rows sharing their kernel rows side by side in a tile.
      {3, 1, 16, 8, 8, 3, 3, 1, 1, true, false, false},     // one vector a row: rows in pairs, an odd image count
      {7, 3, 1, 6, 8, 3, 3, 1, 1, true, false, false},      // one output channel: the narrow member, 8 rows a tile
      {5, 2, 3, 5, 20, 3, 3, 1, 1, true, true, false},      // three output channels, wider rows, views
      {9, 2, 2, 4, 40, 3, 3, 2, 2, false, false, false},    // two output channels, three vectors a row, dilation
      {40, 1, 1, 8, 8, 3, 3, 1, 1, true, false, false},     // one channel above the parallel threshold
  };
  const std::vector<orlix::platform::CpuFeatures> features = {orlix::platform::CpuFeatures::baseline(),
                                                              orlix::platform::CpuFeatures::avx2_fma(),
                                                              orlix::platform::CpuFeatures::avx512()};
  constexpr double kGap = 12345.5;
  int seed = 0;
  for (const Case& c : cases) {
    ++seed;
    SCOPED_TRACE("case " + std::to_string(seed) + ": " + std::to_string(c.cin) + "->" + std::to_string(c.cout) +
                 " " + std::to_string(c.h) + "x" + std::to_string(c.w) + " kernel " + std::to_string(c.kh) + "x" +
                 std::to_string(c.kw) + " pad " + std::to_string(c.pad) + " dil " + std::to_string(c.dil));
    TensorData x = random_tensor({c.n, c.cin, c.h, c.w}, 300 + seed);
    TensorData w = random_tensor({c.cout, c.cin, c.kh, c.kw}, 400 + seed);
    if (c.inf_border_weights) {
      // Input channel 0 gets infinite taps (0, 1) and (1, 0): output (0, 0) meets them only in the padding
      // (above and left of the input), so it stays finite; every other output meets one of them inside.
      std::vector<double> wv = values(w);
      for (std::uint64_t co = 0; co < c.cout; ++co) {
        wv[((co * c.cin + 0) * c.kh + 0) * c.kw + 1] = INFINITY;
        wv[((co * c.cin + 0) * c.kh + 1) * c.kw + 0] = -INFINITY;
      }
      w = from_values({c.cout, c.cin, c.kh, c.kw}, wv);
    }
    TensorData b = random_tensor({c.cout}, 500 + seed);
    const std::vector<double> xv = values(x), wv = values(w), bv = values(b);
    const std::vector<double> want = reference(c, xv, wv, c.bias ? &bv : nullptr);
    const ShapeVec out_shape{c.n, c.cout, out_extent(c.h, c.kh, c.pad, c.dil), out_extent(c.w, c.kw, c.pad, c.dil)};
    if (c.views) x = pitched_view(x, std::numeric_limits<double>::quiet_NaN());
    for (const auto& f : features) {
      orlix::platform::ScopedCpuFeatures forced(f);
      TensorData y = c.views ? pitched_view(TensorData::zeros(out_shape), kGap) : TensorData::zeros(out_shape);
      orlix_ops::conv2d(x, w, c.bias ? &b : nullptr, 1, c.pad, c.dil, y);
      expect_bits_equal(values(y), want);
      if (c.views) {
        // Nothing outside the output view was written: the gaps still hold their marker.
        std::uint64_t gaps = 0;
        for (double v : y.storage.as_f64()) gaps += v == kGap ? 1 : 0;
        EXPECT_EQ(gaps, y.storage.len() - y.numel());
      }
    }
  }
}

}  // namespace

// The stride-1 input gradient on the same tiles: every input element sums, from 0.0, the products of the output
// gradient and the weight over output channels, then kernel rows, then kernel columns (taps that meet no output
// skipped), and that sum is then added into the destination. The destination starts with values (one of them
// -0.0, which an added +0.0 sum must turn into +0.0) and, in the view cases, gaps that must stay untouched.
std::vector<double> input_grad_reference(const Case& c, const std::vector<double>& go, const std::vector<double>& w,
                                         const std::vector<double>& start) {
  const std::uint64_t oh_n = out_extent(c.h, c.kh, c.pad, c.dil), ow_n = out_extent(c.w, c.kw, c.pad, c.dil);
  std::vector<double> gi = start;
  std::uint64_t at = 0;
  for (std::uint64_t n = 0; n < c.n; ++n)
    for (std::uint64_t ci = 0; ci < c.cin; ++ci)
      for (std::uint64_t ih = 0; ih < c.h; ++ih)
        for (std::uint64_t iw = 0; iw < c.w; ++iw, ++at) {
          double sum = 0.0;
          for (std::uint64_t co = 0; co < c.cout; ++co)
            for (std::uint64_t i = 0; i < c.kh; ++i) {
              const std::int64_t oh = std::int64_t(ih) + std::int64_t(c.pad) - std::int64_t(i * c.dil);
              if (oh < 0 || oh >= std::int64_t(oh_n)) continue;
              for (std::uint64_t j = 0; j < c.kw; ++j) {
                const std::int64_t ow = std::int64_t(iw) + std::int64_t(c.pad) - std::int64_t(j * c.dil);
                if (ow < 0 || ow >= std::int64_t(ow_n)) continue;
                sum += go[((n * c.cout + co) * oh_n + std::uint64_t(oh)) * ow_n + std::uint64_t(ow)] *
                       w[((co * c.cin + ci) * c.kh + i) * c.kw + j];
              }
            }
          gi[at] = gi[at] + sum;
        }
  return gi;
}

TEST(ConvTile, InputGradientKeepsTheElementOrderOnEveryPath) {
  const std::vector<Case> cases = {
      // n cin cout  h   w kh kw pad dil bias views inf
      {1, 3, 4, 5, 5, 3, 3, 1, 1, false, false, false},    // one block, one partial vector
      {2, 7, 5, 6, 13, 3, 3, 1, 1, false, false, false},   // partial block of input channels, row of 13
      {1, 9, 4, 4, 56, 3, 3, 1, 1, false, false, false},   // rows wider than every tile
      {1, 2, 5, 5, 37, 5, 5, 2, 1, false, false, false},   // wider kernel, padding 2
      {1, 3, 6, 9, 30, 3, 3, 2, 2, false, false, false},   // dilation 2 with padding 2
      {1, 2, 3, 7, 19, 3, 2, 0, 3, false, false, false},   // dilation without padding: border inputs meet few taps
      {1, 2, 4, 4, 3, 1, 7, 3, 1, false, false, false},    // kernel wider than the input row
      {1, 3, 5, 3, 40, 2, 4, 3, 1, false, false, false},   // padding larger than half the kernel
      {1, 2, 2, 1, 3, 1, 1, 1, 1, false, false, false},    // one input row, outputs in the padding only around it
      {2, 3, 6, 5, 21, 3, 3, 1, 1, false, true, false},    // row-pitched gradient views
      {1, 2, 5, 4, 18, 3, 3, 1, 1, false, true, true},     // infinite weights that never meet an output
      {2, 8, 4, 12, 40, 3, 3, 1, 1, false, false, false},  // above the parallel threshold
      {1, 3, 0, 4, 9, 3, 3, 1, 1, false, false, false},    // no output channels: the destination keeps +0.0 sums
      // One or few input channels: the narrow member, several rows (images, then rows) a tile.
      {7, 1, 16, 8, 8, 3, 3, 1, 1, false, false, false},   // one input channel, one vector a row
      {5, 2, 4, 6, 20, 3, 3, 1, 1, false, true, false},    // two input channels, wider rows, views
      {3, 3, 2, 7, 40, 3, 3, 2, 2, false, false, false},   // three input channels, three vectors, dilation
      {70, 1, 16, 8, 8, 3, 3, 1, 1, false, false, false},  // above the parallel threshold
  };
  const std::vector<orlix::platform::CpuFeatures> features = {orlix::platform::CpuFeatures::baseline(),
                                                              orlix::platform::CpuFeatures::avx2_fma(),
                                                              orlix::platform::CpuFeatures::avx512()};
  constexpr double kGap = 12345.5;
  int seed = 0;
  for (const Case& c : cases) {
    ++seed;
    SCOPED_TRACE("case " + std::to_string(seed));
    const ShapeVec in_shape{c.n, c.cin, c.h, c.w};
    const ShapeVec out_shape{c.n, c.cout, out_extent(c.h, c.kh, c.pad, c.dil), out_extent(c.w, c.kw, c.pad, c.dil)};
    TensorData go = random_tensor(out_shape, 600 + seed);
    TensorData w = random_tensor({c.cout, c.cin, c.kh, c.kw}, 700 + seed);
    if (c.inf_border_weights) {
      // Tap (0, 0) infinite for input channel 0: input (ih, iw) meets it at output (ih + pad, iw + pad), past
      // the end for the last input row and column, which must stay finite; the rest of the plane meets it.
      std::vector<double> wv = values(w);
      for (std::uint64_t co = 0; co < c.cout; ++co) wv[((co * c.cin + 0) * c.kh + 0) * c.kw + 0] = INFINITY;
      w = from_values({c.cout, c.cin, c.kh, c.kw}, wv);
    }
    std::vector<double> start = values(random_tensor(in_shape, 800 + seed));
    start[0] = -0.0;
    const TensorData x = TensorData::zeros(in_shape);
    const std::vector<double> want = input_grad_reference(c, values(go), values(w), start);
    if (c.views) go = pitched_view(go, std::numeric_limits<double>::quiet_NaN());
    for (const auto& f : features) {
      orlix::platform::ScopedCpuFeatures forced(f);
      const TensorData base = from_values(in_shape, start);
      TensorData gi = c.views ? pitched_view(base, kGap) : base.contiguous();
      orlix_ops::conv2d_backward(go, x, w, 1, c.pad, c.dil, &gi, nullptr, nullptr);
      expect_bits_equal(values(gi), want);
      if (c.views) {
        std::uint64_t gaps = 0;
        for (double v : gi.storage.as_f64()) gaps += v == kGap ? 1 : 0;
        EXPECT_EQ(gaps, gi.storage.len() - gi.numel());
      }
    }
  }
}
