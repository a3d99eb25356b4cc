// Convolution backward: every gradient against central finite differences of the forward, the dense weight
// kernel against a same-order reference (also split over the executor), the choice of weight path, and the
// edge cases of coverage, padding, empty batches and accumulation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conv_test_support.hpp"
#include "core/dtype.hpp"
#include "failure_capture.hpp"
#include "ops/conv.hpp"

namespace {

using namespace nn_test;
using orlix_ops::ConvWeightGradPath;

struct Geometry {
  int dims;
  ShapeVec x, w;
  std::uint64_t stride, pad, dil;
};

ShapeVec out_shape(const Geometry& s) {
  ShapeVec o{s.x[0], s.w[0]};
  for (int a = 0; a < s.dims; ++a)
    o.push_back((s.x[2 + a] + 2 * s.pad - s.dil * (s.w[2 + a] - 1) - 1) / s.stride + 1);
  return o;
}

void forward(const Geometry& s, const TensorData& x, const TensorData& w, const TensorData* b, TensorData& y) {
  switch (s.dims) {
    case 1: orlix_ops::conv1d(x, w, b, s.stride, s.pad, s.dil, y); break;
    case 2: orlix_ops::conv2d(x, w, b, s.stride, s.pad, s.dil, y); break;
    default: orlix_ops::conv3d(x, w, b, s.stride, s.pad, s.dil, y); break;
  }
}

void backward(const Geometry& s, const TensorData& g, const TensorData& x, const TensorData& w, TensorData* gx,
              TensorData* gw, TensorData* gb) {
  switch (s.dims) {
    case 1: orlix_ops::conv1d_backward(g, x, w, s.stride, s.pad, s.dil, gx, gw, gb); break;
    case 2: orlix_ops::conv2d_backward(g, x, w, s.stride, s.pad, s.dil, gx, gw, gb); break;
    default: orlix_ops::conv3d_backward(g, x, w, s.stride, s.pad, s.dil, gx, gw, gb); break;
  }
}

// L = sum(G * conv(x, w, b)).
double loss(const Geometry& s, const TensorData& x, const TensorData& w, const TensorData& b, const std::vector<double>& g) {
  TensorData y = TensorData::zeros(out_shape(s));
  forward(s, x, w, &b, y);
  const auto yv = values(y);
  double l = 0.0;
  for (std::size_t i = 0; i < yv.size(); ++i) l += yv[i] * g[i];
  return l;
}

// Central differences of L with respect to every element of `which` (0 input, 1 weight, 2 bias).
std::vector<double> numeric_grad(const Geometry& s, const TensorData& x, const TensorData& w, const TensorData& b,
                                 const std::vector<double>& g, int which) {
  const TensorData& t = which == 0 ? x : which == 1 ? w : b;
  std::vector<double> base = values(t), out(base.size());
  const double h = 1e-4;
  for (std::size_t i = 0; i < base.size(); ++i) {
    std::vector<double> plus = base, minus = base;
    plus[i] += h;
    minus[i] -= h;
    TensorData tp = from_values(t.shape(), plus), tm = from_values(t.shape(), minus);
    const double lp = loss(s, which == 0 ? tp : x, which == 1 ? tp : w, which == 2 ? tp : b, g);
    const double lm = loss(s, which == 0 ? tm : x, which == 1 ? tm : w, which == 2 ? tm : b, g);
    out[i] = (lp - lm) / (2 * h);
  }
  return out;
}

TEST(ConvBackward, GradientsMatchFiniteDifferences) {
  const std::vector<Geometry> setups = {
      {1, {2, 2, 9}, {3, 2, 3}, 1, 0, 1},        {1, {2, 2, 9}, {3, 2, 3}, 2, 1, 2},
      {2, {2, 2, 5, 6}, {3, 2, 3, 2}, 1, 0, 1},  {2, {2, 2, 5, 6}, {3, 2, 3, 2}, 2, 1, 1},
      {2, {1, 2, 6, 6}, {2, 2, 2, 3}, 1, 2, 2},  {3, {1, 2, 4, 5, 4}, {2, 2, 2, 3, 2}, 1, 0, 1},
      {3, {1, 2, 4, 5, 4}, {2, 2, 2, 3, 2}, 2, 1, 2},
  };
  int seed = 0;
  for (const Geometry& s : setups)
    for (bool strided : {false, true}) {
      SCOPED_TRACE(std::to_string(s.dims) + "d stride " + std::to_string(s.stride) + " pad " + std::to_string(s.pad) +
                   " dil " + std::to_string(s.dil) + (strided ? " strided" : ""));
      ++seed;
      TensorData x = random_tensor(s.x, seed), w = random_tensor(s.w, 50 + seed), b = random_tensor({s.w[0]}, 90 + seed);
      TensorData g = random_tensor(out_shape(s), 130 + seed);
      const auto gv = values(g);
      TensorData xs = strided ? strided_copy(x) : x, gs = strided ? strided_copy(g) : g;
      TensorData gx = TensorData::zeros(s.x), gw = TensorData::zeros(s.w), gb = TensorData::zeros({s.w[0]});
      TensorData gw_view = strided ? strided_copy(gw) : gw;  // destinations may be views too
      const bool dense = s.stride == 1 && s.pad == 0 && s.dil == 1 && !strided;
      EXPECT_EQ(orlix_ops::conv_weight_grad_path(gs, xs, gw_view, s.stride, s.pad, s.dil),
                dense ? ConvWeightGradPath::Dense : ConvWeightGradPath::General);
      backward(s, gs, xs, w, &gx, &gw_view, &gb);
      expect_near_all(values(gx), numeric_grad(s, x, w, b, gv, 0), 1e-7);
      expect_near_all(values(gw_view), numeric_grad(s, x, w, b, gv, 1), 1e-7);
      expect_near_all(values(gb), numeric_grad(s, x, w, b, gv, 2), 1e-7);
    }
}

TEST(ConvBackward, DenseWeightKernelKeepsItsOrderWhenSplit) {
  // 4 x 4 x 4 x 4 x 16 = 4,096 weight elements: the dense weight pass runs on the executor. Every element is
  // sum over n, od, oh of dot(grad row, input row), which this reference repeats.
  const ShapeVec xs{2, 4, 5, 5, 20}, ws{4, 4, 4, 4, 16}, os{2, 4, 2, 2, 5};
  TensorData x = random_tensor(xs, 1), w = random_tensor(ws, 2), g = random_tensor(os, 3);
  TensorData gw = TensorData::zeros(ws);
  ASSERT_EQ(orlix_ops::conv_weight_grad_path(g, x, gw, 1, 0, 1), ConvWeightGradPath::Dense);
  const std::uint64_t before = executor_completed();
  orlix_ops::conv3d_backward(g, x, w, 1, 0, 1, nullptr, &gw, nullptr);
  EXPECT_TRUE(executor_ran_tasks_since(before));
  const auto xv = values(x), gv = values(g);
  std::vector<double> want(gw.numel());
  for (std::uint64_t i = 0; i < want.size(); ++i) {
    std::uint64_t r = i;
    const std::uint64_t kw = r % 16, kh = (r /= 16) % 4, kd = (r /= 4) % 4, ci = (r /= 4) % 4, co = r / 4;
    double sum = 0.0;
    for (std::uint64_t n = 0; n < 2; ++n)
      for (std::uint64_t od = 0; od < 2; ++od)
        for (std::uint64_t oh = 0; oh < 2; ++oh) {
          const double* grow = gv.data() + (((n * 4 + co) * 2 + od) * 2 + oh) * 5;
          const double* xrow = xv.data() + (((n * 4 + ci) * 5 + od + kd) * 5 + oh + kh) * 20 + kw;
          sum = sum + orlix::Float::dot_slice(std::span<const double>(grow, 5), std::span<const double>(xrow, 5));
        }
    want[i] = 0.0 + sum;
  }
  expect_bits_equal(values(gw), want);
  // The general kernel (forced by a strided input) computes the same gradient in another order.
  TensorData gw2 = TensorData::zeros(ws);
  orlix_ops::conv3d_backward(g, strided_copy(x), w, 1, 0, 1, nullptr, &gw2, nullptr);
  expect_near_all(values(gw2), want, 1e-12);
}

TEST(ConvBackward, CoverageEmptyBatchesAndAccumulation) {
  // Stride 2, kernel 1: odd input positions lie under no window and get exactly 0.
  TensorData x = from_values({1, 1, 6}, {1, 2, 3, 4, 5, 6});
  TensorData w = from_values({1, 1, 1}, {3});
  TensorData g = from_values({1, 1, 3}, {1, 1, 1});
  TensorData gx = TensorData::full(std::vector<std::uint64_t>{1, 1, 6}, 0.0);
  orlix_ops::conv1d_backward(g, x, w, 2, 0, 1, &gx, nullptr, nullptr);
  EXPECT_EQ(values(gx), (std::vector<double>{3, 0, 3, 0, 3, 0}));
  // A second call adds again.
  orlix_ops::conv1d_backward(g, x, w, 2, 0, 1, &gx, nullptr, nullptr);
  EXPECT_EQ(values(gx), (std::vector<double>{6, 0, 6, 0, 6, 0}));
  // Padding 1: taps in the padding give the weight no gradient (tap 0 sees positions -1, 0, 1 ... 4).
  TensorData w3 = from_values({1, 1, 3}, {0, 0, 0});
  TensorData g6 = from_values({1, 1, 6}, {1, 1, 1, 1, 1, 1});
  TensorData gw = TensorData::zeros({1, 1, 3});
  orlix_ops::conv1d_backward(g6, x, w3, 1, 1, 1, nullptr, &gw, nullptr);
  EXPECT_EQ(values(gw), (std::vector<double>{15, 21, 20}));
  // N = 0: every computed gradient stays 0; no bias destination, no bias pass.
  TensorData x0 = TensorData::zeros({0, 2, 4, 4}), w0 = random_tensor({3, 2, 2, 2}, 5), g0 = TensorData::zeros({0, 3, 3, 3});
  TensorData gw0 = TensorData::zeros({3, 2, 2, 2}), gx0 = TensorData::zeros({0, 2, 4, 4});
  TensorData gb0 = TensorData::zeros({3});
  orlix_ops::conv2d_backward(g0, x0, w0, 1, 0, 1, &gx0, &gw0, &gb0);
  EXPECT_EQ(values(gw0), std::vector<double>(24, 0.0));
  EXPECT_EQ(values(gb0), std::vector<double>(3, 0.0));
}

// Each bias-gradient element is one running sum over the batch, then the output positions row-major, added to
// what the destination holds: bit for bit that sum, for channel counts that fill blocks of channels and leave a
// partial one, with dense and strided output gradients (large values, so the order shows in the bits).
TEST(ConvBackward, BiasGradientIsTheRunningSumOfEveryChannel) {
  const std::vector<Geometry> cases = {
      {1, {3, 2, 9}, {19, 2, 3}, 1, 1, 1},
      {2, {4, 1, 8, 8}, {16, 1, 3, 3}, 1, 1, 1},
      {2, {2, 3, 7, 6}, {5, 3, 2, 2}, 2, 0, 1},
      {3, {2, 1, 4, 5, 3}, {9, 1, 2, 2, 2}, 1, 0, 1},
  };
  std::uint64_t seed = 900;
  for (const Geometry& s : cases) {
    const ShapeVec os = out_shape(s);
    std::vector<double> gv = values(random_tensor(os, ++seed));
    for (std::size_t i = 0; i < gv.size(); i += 3) gv[i] *= 1e16;
    const TensorData g = from_values(os, gv);
    const TensorData x = random_tensor(s.x, ++seed), w = random_tensor(s.w, ++seed);
    const std::uint64_t cout = s.w[0], n = s.x[0], positions = gv.size() / (n * cout);
    std::vector<double> want(cout);
    for (std::uint64_t co = 0; co < cout; ++co) {
      double sum = 0.0;
      for (std::uint64_t b = 0; b < n; ++b)
        for (std::uint64_t p = 0; p < positions; ++p) sum += gv[(b * cout + co) * positions + p];
      want[co] = 0.5 + sum;
    }
    for (bool strided : {false, true}) {
      SCOPED_TRACE(std::to_string(s.dims) + "d, " + std::to_string(cout) + " channels" + (strided ? ", strided" : ""));
      TensorData gb = TensorData::full(std::vector<std::uint64_t>{cout}, 0.5);
      backward(s, strided ? strided_copy(g) : g, x, w, nullptr, nullptr, &gb);
      expect_bits_equal(values(gb), want);
    }
  }
}

TEST(ConvBackward, RejectsInconsistentOperands) {
  TensorData x = TensorData::zeros({1, 2, 5}), w = TensorData::zeros({3, 2, 3}), g = TensorData::zeros({1, 3, 3});
  TensorData gx_bad = TensorData::zeros({1, 2, 4}), gb_bad = TensorData::zeros({2}), g_bad = TensorData::zeros({1, 3, 4});
  TensorData w_bad = TensorData::zeros({3, 1, 3});
  EXPECT_EQ(failure_text([&] { orlix_ops::conv1d_backward(g, x, w, 1, 0, 1, &gx_bad, nullptr, nullptr); }),
            "assertion `left == right` failed: conv1d_backward: input gradient shape\n  left: [1, 2, 4]\n right: [1, 2, 5]");
  EXPECT_EQ(failure_text([&] { orlix_ops::conv1d_backward(g, x, w, 1, 0, 1, nullptr, nullptr, &gb_bad); }),
            "assertion `left == right` failed: conv1d_backward: bias gradient shape\n  left: [2]\n right: [3]");
  EXPECT_EQ(failure_text([&] { orlix_ops::conv1d_backward(g_bad, x, w, 1, 0, 1, nullptr, nullptr, nullptr); }),
            "assertion `left == right` failed: conv1d_backward: output gradient shape\n  left: [1, 3, 4]\n right: [1, 3, 3]");
  EXPECT_EQ(failure_text([&] { orlix_ops::conv1d_backward(g, x, w_bad, 1, 0, 1, nullptr, nullptr, nullptr); }),
            "assertion `left == right` failed: conv1d_backward: weight axis 1 must equal the input channel count\n"
            "  left: 1\n right: 2");
}

}  // namespace
