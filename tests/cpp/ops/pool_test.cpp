// Pooling: the worked examples, NaN and tie rules, dilation, strided views, gradients against finite
// differences, and the serial/parallel threshold.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "conv_test_support.hpp"
#include "failure_capture.hpp"
#include "ops/pool.hpp"
#include "simd/isa.hpp"

namespace {

using namespace nn_test;
using orlix_ops::PoolParams;

const double kNan = std::numeric_limits<double>::quiet_NaN();

using Forward = TensorData (*)(const TensorData&, const PoolParams&);

TEST(Pool, WorkedExamples) {
  struct Case {
    const char* name;
    Forward op;
    TensorData input;
    PoolParams p;
    ShapeVec shape;
    std::vector<double> want;
  };
  const TensorData one_two_three = from_values({1, 1, 3}, {1, 2, 3});
  const TensorData seven = from_values({1, 1, 1, 1}, {7});
  const TensorData ramp = from_values({1, 1, 6}, {0, 1, 2, 3, 4, 5});
  const std::vector<Case> cases = {
      {"avg 1d, end windows divide by 1", orlix_ops::avg_pool1d, one_two_three, {2, 1, 1, 1}, {1, 1, 4}, {1, 1.5, 2.5, 3}},
      {"max 1d", orlix_ops::max_pool1d, one_two_three, {2, 1, 1, 1}, {1, 1, 4}, {1, 2, 3, 3}},
      {"max 2d, windows wholly in the padding", orlix_ops::max_pool2d, seven, {1, 1, 1, 1}, {1, 1, 3, 3},
       {0, 0, 0, 0, 7, 0, 0, 0, 0}},
      {"avg 2d, windows wholly in the padding", orlix_ops::avg_pool2d, seven, {1, 1, 1, 1}, {1, 1, 3, 3},
       {0, 0, 0, 0, 7, 0, 0, 0, 0}},
      {"kernel 0", orlix_ops::avg_pool1d, one_two_three, {0, 1, 0, 1}, {1, 1, 4}, {0, 0, 0, 0}},
      {"max kernel 0", orlix_ops::max_pool1d, one_two_three, {0, 1, 0, 1}, {1, 1, 4}, {0, 0, 0, 0}},
      // Dilation 2, kernel 2, stride 2, padding 1: window o reads 2o - 1 and 2o + 1.
      {"dilation", orlix_ops::avg_pool1d, ramp, {2, 2, 1, 2}, {1, 1, 3}, {1, 2, 4}},
      {"-0 then +0 keeps -0", orlix_ops::max_pool1d, from_values({1, 1, 2}, {-0.0, 0.0}), {2, 1, 0, 1}, {1, 1, 1}, {-0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TensorData y = c.op(c.input, c.p);
    EXPECT_EQ(orlix::format_list(y.shape()), orlix::format_list(c.shape));
    expect_bits_equal(values(y), c.want);
  }
}

TEST(Pool, NanAndTieRules) {
  // Window [NaN, 1]: NaN first stays; window [1, NaN]: NaN later is passed over; the average is NaN.
  TensorData x = from_values({1, 1, 4}, {kNan, 1, kNan, 0.5});
  auto mx = values(orlix_ops::max_pool1d(x, {2, 2, 0, 1}));
  EXPECT_TRUE(std::isnan(mx[0]));
  EXPECT_TRUE(std::isnan(mx[1]));  // [NaN, 0.5]: the NaN comes first
  TensorData y = from_values({1, 1, 2}, {1, kNan});
  EXPECT_EQ(values(orlix_ops::max_pool1d(y, {2, 1, 0, 1}))[0], 1.0);
  EXPECT_TRUE(std::isnan(values(orlix_ops::avg_pool1d(y, {2, 1, 0, 1}))[0]));

  // Backward: a NaN maximum passes no gradient to any element of its window.
  TensorData xn = from_values({1, 1, 2, 2}, {kNan, 1, 2, 3});
  TensorData g1 = from_values({1, 1, 1, 1}, {1});
  TensorData gx = TensorData::zeros({1, 1, 2, 2});
  orlix_ops::max_pool2d_backward(xn, g1, {2, 1, 0, 1}, gx);
  EXPECT_EQ(values(gx), std::vector<double>(4, 0.0));

  // The same maximum twice: the earlier (row-major) tap takes the whole gradient.
  TensorData tie = from_values({1, 1, 2, 2}, {1, 5, 5, 2});
  TensorData g5 = from_values({1, 1, 1, 1}, {3});
  TensorData gt = TensorData::zeros({1, 1, 2, 2});
  EXPECT_EQ(values(orlix_ops::max_pool2d(tie, {2, 1, 0, 1}))[0], 5.0);
  orlix_ops::max_pool2d_backward(tie, g5, {2, 1, 0, 1}, gt);
  EXPECT_EQ(values(gt), (std::vector<double>{0, 3, 0, 0}));
}

TEST(Pool, BackwardCoverageAndAccumulation) {
  // Kernel 1, padding 1 on a 1 x 1 input: only the centre output passes its gradient back.
  TensorData seven = from_values({1, 1, 1, 1}, {7});
  TensorData g = from_values({1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  for (bool max : {true, false}) {
    TensorData gx = TensorData::zeros({1, 1, 1, 1});
    if (max)
      orlix_ops::max_pool2d_backward(seven, g, {1, 1, 1, 1}, gx);
    else
      orlix_ops::avg_pool2d_backward(g, {1, 1, 1, 1}, gx);
    EXPECT_EQ(values(gx), std::vector<double>{5});
  }
  // Kernel 3, stride 1: the maximum of two overlapping windows receives both gradients.
  TensorData x = from_values({1, 1, 1, 4}, {0, 9, 1, 2});
  // Padding 1 on both axes (the height axis has one row): window o covers columns o - 1 .. o + 1, so 9 is the
  // maximum of windows 0, 1 and 2, and 2 of window 3.
  TensorData y = orlix_ops::max_pool2d(x, {3, 1, 1, 1});
  ASSERT_EQ(orlix::format_list(y.shape()), "[1, 1, 1, 4]");
  TensorData gfull = from_values({1, 1, 1, 4}, {1, 10, 100, 1000});
  TensorData gx2 = TensorData::zeros({1, 1, 1, 4});
  orlix_ops::max_pool2d_backward(x, gfull, {3, 1, 1, 1}, gx2);
  EXPECT_EQ(values(gx2), (std::vector<double>{0, 111, 0, 1000}));
  // Kernel 2, stride 3: input positions under no window receive 0.
  TensorData x7 = random_tensor({1, 1, 1, 7}, 3);
  TensorData gx7 = TensorData::full(std::vector<std::uint64_t>{1, 1, 1, 7}, 0.0);
  orlix_ops::avg_pool2d_backward(from_values({1, 1, 1, 2}, {1, 1}), {1, 3, 0, 1}, gx7);
  EXPECT_EQ(values(gx7), (std::vector<double>{1, 0, 0, 1, 0, 0, 0}));
  // The gradient is added to what the destination held.
  orlix_ops::avg_pool2d_backward(from_values({1, 1, 1, 2}, {1, 1}), {1, 3, 0, 1}, gx7);
  EXPECT_EQ(values(gx7), (std::vector<double>{2, 0, 0, 2, 0, 0, 0}));
}

// L = sum(G * pool(x)); central differences against the backward kernels (max on distinct values, so no tie
// moves under the perturbation).
TEST(Pool, GradientsMatchFiniteDifferences) {
  struct Case {
    int dims;
    bool max;
    ShapeVec x;
    PoolParams p;
  };
  const std::vector<Case> cases = {
      {2, true, {2, 2, 5, 6}, {2, 2, 0, 1}},  {2, true, {1, 2, 6, 5}, {3, 1, 1, 1}},
      {2, false, {2, 2, 5, 6}, {3, 2, 1, 2}}, {2, false, {1, 1, 6, 6}, {2, 1, 1, 1}},
      {3, true, {1, 2, 4, 5, 4}, {2, 1, 1, 2}}, {3, false, {1, 2, 4, 5, 4}, {3, 2, 1, 1}},
  };
  int seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dims) + "d " + (c.max ? "max" : "avg"));
    TensorData x = random_tensor(c.x, ++seed);
    auto fwd = [&](const TensorData& in) {
      if (c.dims == 2) return c.max ? orlix_ops::max_pool2d(in, c.p) : orlix_ops::avg_pool2d(in, c.p);
      return c.max ? orlix_ops::max_pool3d(in, c.p) : orlix_ops::avg_pool3d(in, c.p);
    };
    TensorData y = fwd(x);
    TensorData g = random_tensor(y.shape(), ++seed);
    const auto gv = values(g);
    for (bool strided : {false, true}) {
      TensorData gx = TensorData::zeros(c.x);
      TensorData xs = strided ? strided_copy(x) : x, gs = strided ? strided_copy(g) : g;
      expect_bits_equal(values(fwd(xs)), values(y));  // a strided view gives the dense result
      if (c.dims == 2) {
        if (c.max) orlix_ops::max_pool2d_backward(xs, gs, c.p, gx); else orlix_ops::avg_pool2d_backward(gs, c.p, gx);
      } else {
        if (c.max) orlix_ops::max_pool3d_backward(xs, gs, c.p, gx); else orlix_ops::avg_pool3d_backward(gs, c.p, gx);
      }
      const auto xv = values(x);
      std::vector<double> num(xv.size());
      const double h = 1e-6;
      for (std::size_t i = 0; i < xv.size(); ++i) {
        auto l = [&](double d) {
          std::vector<double> v = xv;
          v[i] += d;
          const auto yv = values(fwd(from_values(c.x, v)));
          double s = 0.0;
          for (std::size_t k = 0; k < yv.size(); ++k) s += yv[k] * gv[k];
          return s;
        };
        num[i] = (l(h) - l(-h)) / (2 * h);
      }
      expect_near_all(values(gx), num, 1e-6);
    }
  }
}

TEST(Pool, SerialAndSplitRunsAgree) {
  // 4,095 and 4,096 outputs; the split run must equal an element-by-element run of the same kernel, which is
  // what a 1-batch slice of the same input computes serially.
  for (std::uint64_t w : {4095, 4096}) {
    TensorData x = random_tensor({1, 1, 2, w + 1}, w);
    const std::uint64_t before = executor_completed();
    TensorData y = orlix_ops::max_pool2d(x, {2, 1, 0, 1});
    ASSERT_EQ(y.numel(), w);
    if (w >= 4096) { EXPECT_TRUE(executor_ran_tasks_since(before)); }
    const auto xv = values(x), yv = values(y);
    for (std::uint64_t i = 0; i < w; ++i) {
      double m = xv[i];
      for (double v : {xv[i + 1], xv[w + 1 + i], xv[w + 2 + i]})
        if (v > m) m = v;
      ASSERT_EQ(yv[i], m) << i;
    }
    // The backward over 2 x (w + 1) >= 4,096 input elements splits too and gives every output gradient back
    // exactly once (distinct random values, so each window has one maximum).
    TensorData ones = TensorData::full(std::vector<std::uint64_t>{1, 1, 1, w}, 1.0);
    TensorData gx = TensorData::zeros(x.shape());
    orlix_ops::max_pool2d_backward(x, ones, {2, 1, 0, 1}, gx);
    double total = 0;
    for (double v : values(gx)) total += v;
    EXPECT_EQ(total, double(w));
  }
}

TEST(Pool, PlaneScatterGivesTheBitsOfTheGather) {
  // Overlapping windows run whole planes when there are many of them and the element gather when there are
  // few; the same plane through both must give the same bits, also on top of a destination that holds values,
  // with ties, NaN windows, padding and dilation. Plane 0 of a batch of many copies goes the plane way, a single
  // plane of more than 4,096 elements the gather way.
  const std::uint64_t h = 70, w = 66;
  std::vector<double> plane = values(random_tensor({1, 1, h, w}, 41));
  for (std::uint64_t i = 0; i < plane.size(); i += 37) plane[i] = 0.5;  // ties
  plane[5 * w + 9] = std::numeric_limits<double>::quiet_NaN();
  const std::uint64_t copies = 64;
  std::vector<double> many;
  for (std::uint64_t c = 0; c < copies; ++c) many.insert(many.end(), plane.begin(), plane.end());
  const TensorData one = from_values({1, 1, h, w}, plane), batch = from_values({copies, 1, h, w}, many);
  for (const PoolParams& p : {PoolParams{3, 2, 1, 1}, PoolParams{3, 1, 2, 2}, PoolParams{4, 3, 1, 1}}) {
    for (bool max : {true, false}) {
      SCOPED_TRACE(std::string(max ? "max" : "avg") + " kernel " + std::to_string(p.kernel) + " stride " +
                   std::to_string(p.stride));
      const TensorData y1 = max ? orlix_ops::max_pool2d(one, p) : orlix_ops::avg_pool2d(one, p);
      const TensorData yb = max ? orlix_ops::max_pool2d(batch, p) : orlix_ops::avg_pool2d(batch, p);
      const std::vector<double> g1v = values(random_tensor(y1.shape(), 43));
      std::vector<double> gbv;
      for (std::uint64_t c = 0; c < copies; ++c) gbv.insert(gbv.end(), g1v.begin(), g1v.end());
      const TensorData g1 = from_values(y1.shape(), g1v), gb = from_values(yb.shape(), gbv);
      TensorData d1 = random_tensor(one.shape(), 44);
      const std::vector<double> start = values(d1);
      std::vector<double> startb;
      for (std::uint64_t c = 0; c < copies; ++c) startb.insert(startb.end(), start.begin(), start.end());
      TensorData db = from_values(batch.shape(), startb);
      if (max) {
        orlix_ops::max_pool2d_backward(one, g1, p, d1);
        orlix_ops::max_pool2d_backward(batch, gb, p, db);
      } else {
        orlix_ops::avg_pool2d_backward(g1, p, d1);
        orlix_ops::avg_pool2d_backward(gb, p, db);
      }
      const std::vector<double> dbv = values(db);
      expect_bits_equal(std::vector<double>(dbv.begin(), dbv.begin() + h * w), values(d1));
      expect_bits_equal(std::vector<double>(dbv.end() - h * w, dbv.end()), values(d1));
    }
  }
}

// The input gradient made as a new tensor gives the bits of the backward added into zeros, for windows that tile
// the input (written whole, no zeroing first) and every other geometry, serial and split, on dense and strided
// operands, with ties, NaNs and negative zeros in the input and the gradient; bad arguments fail alike.
TEST(Pool, NewInputGradientsGiveTheBitsOfAnAddIntoZeros) {
  struct Case {
    const char* name;
    ShapeVec x;
    PoolParams p;
  };
  const std::vector<Case> cases = {
      {"tiling 2 x 2", {3, 2, 8, 8}, {2, 2, 0, 1}},
      {"tiling 3 x 3", {2, 3, 9, 6}, {3, 3, 0, 1}},
      {"tiling, split over the workers", {4, 8, 32, 64}, {2, 2, 0, 1}},
      {"a row and a column left over", {2, 2, 7, 9}, {2, 2, 0, 1}},
      {"padding", {2, 2, 8, 8}, {2, 2, 1, 1}},
      {"dilation", {2, 2, 9, 9}, {2, 3, 0, 2}},
      {"overlapping windows", {2, 2, 8, 8}, {3, 1, 1, 1}},
  };
  std::uint64_t seed = 70;
  for (const Case& c : cases) {
    std::vector<double> xv = values(random_tensor(c.x, ++seed));
    for (std::size_t i = 0; i < xv.size(); i += 11) xv[i] = 0.25;  // ties
    xv[3] = kNan;
    xv[xv.size() / 2] = -0.0;
    const TensorData x = from_values(c.x, xv);
    for (bool max : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (max ? " max" : " avg"));
      const TensorData y = max ? orlix_ops::max_pool2d(x, c.p) : orlix_ops::avg_pool2d(x, c.p);
      std::vector<double> gv = values(random_tensor(y.shape(), ++seed));
      gv[0] = -0.0;
      gv[1] = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'0777});
      const TensorData g = from_values(y.shape(), gv);
      for (bool strided : {false, true}) {
        const TensorData xs = strided ? strided_copy(x) : x, gs = strided ? strided_copy(g) : g;
        TensorData want = TensorData::zeros(c.x);
        if (max) orlix_ops::max_pool2d_backward(xs, gs, c.p, want); else orlix_ops::avg_pool2d_backward(gs, c.p, want);
        const TensorData got = max ? orlix_ops::max_pool2d_input_grad(xs, gs, c.p)
                                   : orlix_ops::avg_pool2d_input_grad(c.x, gs, c.p);
        EXPECT_EQ(orlix::format_list(got.shape()), orlix::format_list(c.x));
        EXPECT_TRUE(got.layout.is_dense_row_major());
        expect_bits_equal(values(got), values(want));
      }
    }
  }
  const TensorData x = TensorData::zeros({1, 1, 4, 4});
  for (const TensorData& g : {TensorData::zeros({1, 2, 2, 2}), TensorData::zeros({1, 1, 2})}) {
    TensorData z = TensorData::zeros(x.shape());
    const std::string want = failure_text([&] { orlix_ops::max_pool2d_backward(x, g, {2, 2, 0, 1}, z); });
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(failure_text([&] { orlix_ops::max_pool2d_input_grad(x, g, {2, 2, 0, 1}); }), want);
    const std::string want_avg = failure_text([&] { orlix_ops::avg_pool2d_backward(g, {2, 2, 0, 1}, z); });
    EXPECT_EQ(failure_text([&] { orlix_ops::avg_pool2d_input_grad(x.shape(), g, {2, 2, 0, 1}); }), want_avg);
  }
}

TEST(Pool, RejectsBadArguments) {
  TensorData x = TensorData::zeros({1, 1, 4, 4});
  TensorData g = TensorData::zeros({1, 1, 2, 2});
  TensorData gx_bad = TensorData::zeros({1, 1, 4, 5});
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"stride 0", [&] { orlix_ops::max_pool2d(x, {2, 0, 0, 1}); }, "max_pool2d: stride must be at least 1"},
      {"dilation 0", [&] { orlix_ops::avg_pool2d(x, {2, 1, 0, 0}); }, "avg_pool2d: dilation must be at least 1"},
      {"window too large", [&] { orlix_ops::max_pool2d(x, {5, 1, 0, 1}); },
       "max_pool2d: the pooling window does not fit the padded input extent 4 on axis 2"},
      {"rank", [&] { orlix_ops::max_pool3d(x, {2, 1, 0, 1}); }, "index out of bounds: the len is 4 but the index is 4"},
      {"backward stride 0", [&] {
         TensorData gx = TensorData::zeros({1, 1, 4, 4});
         orlix_ops::avg_pool2d_backward(g, {2, 0, 0, 1}, gx);
       }, "avg_pool2d_backward: stride must be at least 1"},
      {"input gradient shape", [&] { orlix_ops::max_pool2d_backward(x, g, {2, 2, 0, 1}, gx_bad); },
       "assertion `left == right` failed: max_pool2d_backward: input gradient shape\n  left: [1, 1, 4, 5]\n right: [1, 1, 4, 4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(c.call), c.text);
  }
}

// Max pooling over 2 x 2 windows of stride 2 runs neighbouring windows in vector lanes (forward and the new input
// gradient); every instruction set must give the bits of the scalar scans (the baseline), bit for bit with NaN
// payloads: ties (the first tap wins, -0.0 before +0.0 and the reverse), NaN at the first and at later taps,
// infinities, a gradient holding -0.0, NaN and infinities; rows of 1 to 601 windows (partial vectors, rows cut
// into segments), extents with a row and a column left over (forward), rows lying apart in a wider buffer,
// layouts that leave the lanes (permuted), serial and split runs.
TEST(Pool, PairWindowsGiveTheScalarBits) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kPayload = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'0123});
  const auto bits = [](const TensorData& t) {
    std::vector<std::uint64_t> b;
    for (double v : values(t)) b.push_back(std::bit_cast<std::uint64_t>(v));
    return b;
  };
  // The values of `t` in rows lying `extra` elements apart beyond their width, from element 1 of the buffer.
  const auto rows_apart = [](const TensorData& t, std::uint64_t extra) {
    const ShapeVec& s = t.shape();
    const std::uint64_t w = s[3] + extra;
    TensorData store = TensorData::zeros_1d(s[0] * s[1] * s[2] * w + 1);
    TensorData view(Layout(s, ShapeVec{s[1] * s[2] * w, s[2] * w, w, 1}, 1), store.storage);
    const std::vector<double> v = values(t);
    std::span<double> dst = view.storage.make_mut();
    for (std::uint64_t r = 0; r < s[0] * s[1] * s[2]; ++r)
      for (std::uint64_t j = 0; j < s[3]; ++j) dst[1 + r * w + j] = v[r * s[3] + j];
    return view;
  };
  const std::vector<ShapeVec> shapes = {
      {2, 3, 2, 2},   {1, 2, 4, 6},  {2, 2, 8, 8},    {1, 1, 4, 10},   {3, 2, 6, 16}, {1, 2, 2, 18},
      {1, 1, 4, 34},  {1, 1, 2, 1202}, {2, 2, 7, 9},  {4, 8, 32, 64}, {1, 1, 2, 10000},
  };
  const PoolParams p{2, 2, 0, 1};
  std::uint64_t seed = 300;
  for (const ShapeVec& shape : shapes) {
    std::vector<double> xv = values(random_tensor(shape, ++seed));
    for (std::size_t i = 5; i < xv.size(); i += 7) xv[i] = 0.25;  // ties across taps
    const std::uint64_t w = shape[3];
    // Window 0 of the first row pair: a NaN first; window 1 (when there): a NaN at the last tap.
    xv[0] = kNan;
    if (w >= 4) {
      xv[w + 3] = kPayload;
      xv[2] = -0.0, xv[3] = 0.0, xv[w + 2] = -kInf;  // -0.0 then +0.0: -0.0 stays, and wins
    }
    if (shape[2] >= 4 && w >= 2) {
      xv[2 * w] = 0.0, xv[2 * w + 1] = -0.0, xv[3 * w] = -0.0, xv[3 * w + 1] = 0.0;  // all zeros: the first wins
    }
    if (xv.size() > 40) xv[40] = kInf, xv[33] = kNan;
    const TensorData x = from_values(shape, xv);
    const std::vector<TensorData> layouts = {x, rows_apart(x, 3), strided_copy(x)};
    for (std::size_t li = 0; li < layouts.size(); ++li) {
      SCOPED_TRACE(orlix::format_list(shape) + " layout " + std::to_string(li));
      const TensorData& xs = layouts[li];
      TensorData y_ref, gi_ref;
      std::vector<double> gv;
      for (tavrel::Isa isa : tavrel::runnable_isas()) {
        SCOPED_TRACE(tavrel::isa_name(isa));
        const tavrel::ScopedIsa forced(isa);
        const TensorData y = orlix_ops::max_pool2d(xs, p);
        if (gv.empty()) {
          gv = values(random_tensor(y.shape(), ++seed));
          gv[0] = -0.0;
          if (gv.size() > 1) gv[1] = kPayload;
          if (gv.size() > 2) gv[2] = -kInf;
          if (gv.size() > 9) gv[9] = -0.0;
        }
        const TensorData g = from_values(y.shape(), gv);
        const TensorData gs = li == 1 ? rows_apart(g, 2) : li == 2 ? strided_copy(g) : g;
        const bool tiles = shape[2] % 2 == 0 && shape[3] % 2 == 0;
        const TensorData gi = tiles ? orlix_ops::max_pool2d_input_grad(xs, gs, p) : TensorData::zeros({1});
        if (isa == tavrel::Isa::Baseline) {
          y_ref = y;
          gi_ref = gi;
          continue;
        }
        EXPECT_EQ(bits(y), bits(y_ref));
        EXPECT_EQ(bits(gi), bits(gi_ref));
      }
    }
  }
}

}  // namespace
