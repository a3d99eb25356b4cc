// Reductions, statistics, scans and sorting nodes: worked examples with exact values, the gradient check of every
// node kind on dense and non-dense inputs, and the recording rule per family.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "autograd/ops/reduction/norm.hpp"
#include "autograd/ops/reduction/prod.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "autograd/ops/reduction/scan.hpp"
#include "autograd/ops/reduction/variance.hpp"
#include "autograd/ops/sort/sort.hpp"
#include "ops/shape_ops.hpp"
#include "failure_capture.hpp"
#include "gradcheck.hpp"

namespace {

using namespace ops_support;
using gradcheck::Case;
using gradcheck::check;
namespace ag = orlix_autograd;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Var ramp23() { return leaf({2, 3}, {1, 2, 3, 4, 5, 6}); }

// ---- gradient check of every node kind ---------------------------------------------------------------------

std::vector<Case> reduction_cases() {
  auto one = [](std::string name, Shape shape, std::function<Var(const Var&)> f, double lo = -2, double hi = 2) {
    return Case{std::move(name), {{std::move(shape), lo, hi}}, [f](const std::vector<Var>& v) { return f(v[0]); }};
  };
  std::vector<Case> out = {
      one("sum", {2, 3, 4}, [](const Var& x) { return ag::sum(x); }),
      one("mean", {2, 3, 4}, [](const Var& x) { return ag::mean(x); }),
      one("sum of a vector", {5}, [](const Var& x) { return ag::sum(x); }),
      one("prod", {2, 3}, [](const Var& x) { return ag::prod(x); }),
      one("norm", {2, 3}, [](const Var& x) { return ag::norm_l2(x); }),
      one("norm_p 1.5", {2, 3}, [](const Var& x) { return ag::vector_norm(x, 1.5); }),
      one("norm_p 3", {4}, [](const Var& x) { return ag::vector_norm(x, 3.0); }),
      one("var unbiased", {2, 3}, [](const Var& x) { return ag::var_mean(x, true).first; }),
      one("var biased", {5}, [](const Var& x) { return ag::var_mean(x, false).first; }),
      one("mean of var_mean", {2, 3}, [](const Var& x) { return ag::var_mean(x, true).second; }),
      one("normalize p 2 dim 1", {2, 3}, [](const Var& x) { return ag::normalize(x, 2.0, 1, 1e-12); }),
      one("normalize p 1.5 dim 0", {2, 3}, [](const Var& x) { return ag::normalize(x, 1.5, 0, 1e-12); }),
      one("sort of a vector", {6}, [](const Var& x) { return ag::sort(x, 0, false).first; }),
      one("topk of a vector", {6}, [](const Var& x) { return ag::topk(x, 3, 0, true).first; }),
  };
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::string a = " axis " + std::to_string(axis);
    auto ax = [axis](auto f) { return [axis, f](const Var& x) { return f(x, axis); }; };
    out.push_back(one("sum_axis" + a, {2, 3, 4}, ax([](const Var& x, std::size_t d) { return ag::sum_axis(x, d); })));
    out.push_back(one("mean_axis" + a, {2, 3, 4}, ax([](const Var& x, std::size_t d) { return ag::mean_axis(x, d); })));
    out.push_back(one("max_axis" + a, {2, 3, 4}, ax([](const Var& x, std::size_t d) { return ag::max_axis(x, d); })));
    out.push_back(one("min_axis" + a, {2, 3, 4}, ax([](const Var& x, std::size_t d) { return ag::min_axis(x, d); })));
    out.push_back(one("log_sum_exp" + a, {2, 3, 4},
                      ax([](const Var& x, std::size_t d) { return ag::log_sum_exp(x, d); })));
    out.push_back(one("cumsum" + a, {2, 3, 4}, ax([](const Var& x, std::size_t d) { return ag::cumsum(x, d); })));
    out.push_back(one("cumprod" + a, {2, 3, 4}, ax([](const Var& x, std::size_t d) { return ag::cumprod(x, d); }),
                      0.5, 1.5));
    out.push_back(one("cumprod with a negative" + a, {2, 3, 4},
                      ax([](const Var& x, std::size_t d) { return ag::cumprod(x, d); }), -1.5, 1.5));
    out.push_back(one("norm_p_axis 2.5" + a, {2, 3, 4},
                      ax([](const Var& x, std::size_t d) { return ag::norm_p_axis(x, 2.5, d); })));
    out.push_back(one("var_mean_axis" + a, {2, 3, 4},
                      ax([](const Var& x, std::size_t d) { return ag::var_mean_axis(x, d, true).first; })));
    out.push_back(one("mean of var_mean_axis" + a, {2, 3, 4},
                      ax([](const Var& x, std::size_t d) { return ag::var_mean_axis(x, d, false).second; })));
    out.push_back(one("sort descending" + a, {2, 3, 4},
                      ax([](const Var& x, std::size_t d) { return ag::sort(x, d, true).first; })));
    out.push_back(one("topk 2" + a, {2, 3, 4},
                      ax([](const Var& x, std::size_t d) { return ag::topk(x, 2, d, d != 1).first; })));
  }
  return out;
}

TEST(ReductionGradientCheck, EveryNodeKindDenseAndNonDense) {
  for (const Case& c : reduction_cases())
    for (bool dense : {true, false}) check(c, dense);
}

// ---- sum and mean ------------------------------------------------------------------------------------------

TEST(SumMean, WorkedExamples) {
  Var x = ramp23();
  const Var s = ag::sum(x);
  EXPECT_EQ(shape_of(s.data), (Shape{1}));
  EXPECT_EQ(values(s.data), (Values{21}));
  EXPECT_EQ(s.grad_fn->name(), "sum");
  EXPECT_TRUE(s.grad == s.grad_fn->grad_out());
  backward_ones(s);
  EXPECT_EQ(grad_values(x), (Values{1, 1, 1, 1, 1, 1}));

  Var y = ramp23();
  const Var m = ag::mean(y);
  EXPECT_EQ(values(m.data), (Values{3.5}));
  EXPECT_EQ(m.grad_fn->name(), "mean");
  backward_ones(m);
  for (double g : grad_values(y)) EXPECT_DOUBLE_EQ(g, 1.0 / 6.0);
}

TEST(SumMean, AxisFormsKeepTheAxisAndRouteEachLanesGradient) {
  Var x = ramp23();
  const Var s = ag::sum_axis(x, 1);
  EXPECT_EQ(shape_of(s.data), (Shape{2, 1}));
  EXPECT_EQ(values(s.data), (Values{6, 15}));
  EXPECT_EQ(s.grad_fn->name(), "sum_axis");
  backward(s, tensor({2, 1}, {10, 20}));
  EXPECT_EQ(grad_values(x), (Values{10, 10, 10, 20, 20, 20}));

  Var y = ramp23();
  const Var m = ag::mean_axis(y, 0);
  EXPECT_EQ(shape_of(m.data), (Shape{1, 3}));
  EXPECT_EQ(values(m.data), (Values{2.5, 3.5, 4.5}));
  EXPECT_EQ(m.grad_fn->name(), "mean_axis");
  backward(m, tensor({1, 3}, {2, 4, 6}));
  EXPECT_EQ(grad_values(y), (Values{1, 2, 3, 1, 2, 3}));
}

TEST(SumMean, EmptyInputsAndAxisOutOfRange) {
  Var e = Var::leaf(TensorData::zeros_1d(0), true);
  EXPECT_EQ(values(ag::sum(e).data), (Values{0.0}));
  const Var m = ag::mean(e);
  EXPECT_TRUE(std::isnan(values(m.data)[0]));
  backward_ones(m);  // adds nothing, fails nothing
  EXPECT_TRUE(grad_values(e).empty());
  const Var x = ramp23();
  EXPECT_EQ(failure_text([&] { ag::sum_axis(x, 2); }), "sum_axis: axis 2 out of bounds");
  EXPECT_EQ(failure_text([&] { ag::mean_axis(x, 7); }), "mean_axis: axis 7 out of bounds");
  EXPECT_EQ(failure_text([&] { ag::max_axis(x, 2); }), "max_axis: axis 2 out of bounds");
  EXPECT_EQ(failure_text([&] { ag::min_axis(x, 2); }), "min_axis: axis 2 out of bounds");
  EXPECT_EQ(failure_text([&] { ag::log_sum_exp(x, 3); }), "max_axis: axis 3 out of bounds");
}

TEST(SumMean, AValueWithoutAxesReducesAndReceivesItsGradient) {
  Var x = Var::leaf(TensorData::from_vec_shapevec(ShapeVec{}, std::span<const double>(Values{4.0})), true);
  const Var s = ag::sum(x);
  EXPECT_EQ(values(s.data), (Values{4.0}));
  backward_ones(s);
  backward_ones(ag::mean(x));
  EXPECT_EQ(grad_values(x), (Values{2.0}));
}

TEST(SumMean, AnInputReducedTwiceGetsBothContributions) {
  Var x = ramp23();
  const Var y = ag::add(ag::sum(x), ag::mean(x));
  backward_ones(y);
  for (double g : grad_values(x)) EXPECT_DOUBLE_EQ(g, 1.0 + 1.0 / 6.0);
}

// ---- axis extremes and log-sum-exp -------------------------------------------------------------------------

TEST(AxisExtremes, TiesShareTheLanesGradient) {
  Var x = leaf({2, 3}, {1, 5, 3, 7, 2, 7});
  const Var m = ag::max_axis(x, 1);
  EXPECT_EQ(values(m.data), (Values{5, 7}));
  EXPECT_EQ(m.grad_fn->name(), "max_axis");
  backward_ones(m);
  EXPECT_EQ(grad_values(x), (Values{0, 1, 0, 0.5, 0, 0.5}));

  Var y = leaf({2, 3}, {1, 5, 3, 7, 2, 7});
  const Var n = ag::min_axis(y, 0);
  EXPECT_EQ(values(n.data), (Values{1, 2, 3}));
  EXPECT_EQ(n.grad_fn->name(), "min_axis");
  backward(n, tensor({1, 3}, {1, 2, 3}));
  EXPECT_EQ(grad_values(y), (Values{1, 0, 3, 0, 2, 0}));
}

TEST(AxisExtremes, ToleranceAndInfiniteExtremes) {
  // 0 lies within 1e-30 of the maximum 1e-31: both are ties.
  Var x = leaf({2}, {0.0, 1e-31});
  backward_ones(ag::max_axis(x, 0));
  EXPECT_EQ(grad_values(x), (Values{0.5, 0.5}));
  // An infinite extreme is tied by the equal infinities (their distance is NaN): the gradient goes to them.
  Var y = leaf({2, 3}, {1, kInf, 3, kInf, -2, kInf});
  backward(ag::max_axis(y, 1), tensor({2, 1}, {1, 4}));
  EXPECT_EQ(grad_values(y), (Values{0, 1, 0, 2, 0, 2}));
  Var z = leaf({3}, {-kInf, 1, -kInf});
  backward_ones(ag::min_axis(z, 0));
  EXPECT_EQ(grad_values(z), (Values{0.5, 0, 0.5}));
}

TEST(LogSumExp, LargeValuesDoNotOverflowAndTheGradientIsTheSoftmax) {
  Var x = leaf({2}, {1000, 1000});
  const Var l = ag::log_sum_exp(x, 0);
  EXPECT_EQ(shape_of(l.data), (Shape{1}));
  EXPECT_DOUBLE_EQ(values(l.data)[0], 1000 + std::log(2.0));
  EXPECT_EQ(l.grad_fn->name(), "add");
  backward(l, tensor({1}, {3}));
  EXPECT_NEAR(grad_values(x)[0], 1.5, 1e-12);
  EXPECT_NEAR(grad_values(x)[1], 1.5, 1e-12);
  EXPECT_EQ(shape_of(ag::log_sum_exp(ramp23(), 1).data), (Shape{2, 1}));
}

// ---- products and scans ----------------------------------------------------------------------------------

TEST(Prod, ZerosGetExactGradients) {
  struct Row {
    Values x;
    double product;
    Values grad;
  } rows[] = {
      {{2, 3, 4}, 24, {12, 8, 6}},
      {{2, 0, 4}, 0, {0, 8, 0}},
      {{0, 3, 0}, 0, {0, 0, 0}},
  };
  for (const Row& r : rows) {
    Var x = leaf({3}, r.x);
    const Var p = ag::prod(x);
    EXPECT_EQ(values(p.data), (Values{r.product}));
    EXPECT_EQ(p.grad_fn->name(), "prod");
    backward_ones(p);
    EXPECT_EQ(grad_values(x), r.grad);
  }
  // No elements: 1.0 and no node. A leading slice multiplies exactly its own elements.
  const Var e = ag::prod(Var::leaf(TensorData::zeros(ShapeVec{2, 0}), true));
  EXPECT_EQ(values(e.data), (Values{1.0}));
  EXPECT_FALSE(e.grad_fn);
  const TensorData big = tensor({4, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const TensorData rows01(orlix::Layout(ShapeVec{2, 3}, ShapeVec{3, 1}, 0), big.storage);
  EXPECT_EQ(values(ag::prod(Var(rows01)).data), (Values{720}));
}

TEST(Cumsum, PrefixForwardSuffixBackward) {
  Var x = leaf({3}, {1, 2, 3});
  const Var y = ag::cumsum(x, 0);
  EXPECT_EQ(values(y.data), (Values{1, 3, 6}));
  EXPECT_EQ(y.grad_fn->name(), "cumsum");
  backward_ones(y);
  EXPECT_EQ(grad_values(x), (Values{3, 2, 1}));
  EXPECT_EQ(values(ag::cumsum(ramp23(), 1).data), (Values{1, 3, 6, 4, 9, 15}));
  EXPECT_EQ(values(ag::cumsum(ramp23(), 0).data), (Values{1, 2, 3, 5, 7, 9}));
  EXPECT_EQ(failure_text([&] { ag::cumsum(ramp23(), 2); }), "cumsum: dim 2 out of range for 2D tensor");
  const Var seven(TensorData::zeros(ShapeVec{1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(failure_text([&] { ag::cumsum(seven, 0); }).rfind("orlix-zuna cumsum failed: ", 0), 0u);
}

TEST(Cumprod, WorkedExamplesAndZeros) {
  struct Row {
    Values x, y, grad;  // the gradient of sum(cumprod(x))
  } rows[] = {
      {{2, 3, 4}, {2, 6, 24}, {16, 10, 6}},
      {{2, 0, 4}, {2, 0, 0}, {1, 10, 0}},
      {{2, 0, 3, 4}, {2, 0, 0, 0}, {1, 32, 0, 0}},
      {{2, 0, 3, 0, 5}, {2, 0, 0, 0, 0}, {1, 8, 0, 0, 0}},
      {{kNaN, 0, 2}, {kNaN, kNaN, kNaN}, {kNaN, kNaN, 0}},
  };
  for (const Row& r : rows) {
    Var x = leaf({r.x.size()}, r.x);
    const Var y = ag::cumprod(x, 0);
    EXPECT_EQ(y.grad_fn->name(), "cumprod");
    backward_ones(y);
    const Values got_y = values(y.data), got_g = grad_values(x);
    for (std::size_t i = 0; i < r.x.size(); ++i) {
      if (std::isnan(r.y[i])) EXPECT_TRUE(std::isnan(got_y[i])); else EXPECT_EQ(got_y[i], r.y[i]);
      if (std::isnan(r.grad[i])) EXPECT_TRUE(std::isnan(got_g[i])); else EXPECT_EQ(got_g[i], r.grad[i]);
    }
  }
  EXPECT_EQ(values(ag::cumprod(ramp23(), 0).data), (Values{1, 2, 3, 4, 10, 18}));
  EXPECT_EQ(values(ag::cumprod(ramp23(), 1).data), (Values{1, 2, 6, 4, 20, 120}));
}

TEST(Cumprod, ZeroExtentsGiveEmptyResultsWithoutDividingByZero) {
  for (const ShapeVec& shape : {ShapeVec{0, 3}, ShapeVec{3, 0}, ShapeVec{2, 0, 3}}) {
    for (std::size_t dim = 0; dim < shape.size(); ++dim) {
      Var x = Var::leaf(TensorData::zeros(shape), true);
      const Var y = ag::cumprod(x, dim);
      EXPECT_EQ(y.data.shape(), shape);
      backward(y, TensorData::zeros(shape));  // adds nothing
      EXPECT_EQ(grad_values(x).size(), 0u);
    }
  }
}

// ---- norms and variance ------------------------------------------------------------------------------------

TEST(Norms, WorkedExamplesAndZeroNorms) {
  Var x = leaf({2, 2}, {3, 4, 0, 0});
  const Var n = ag::norm_p_axis(x, 2.0, 1);
  EXPECT_EQ(values(n.data), (Values{5, 0}));
  EXPECT_EQ(shape_of(n.data), (Shape{2, 1}));
  EXPECT_EQ(n.grad_fn->name(), "norm_p_axis");
  backward_ones(n);
  const Values g = grad_values(x);
  EXPECT_DOUBLE_EQ(g[0], 0.6);
  EXPECT_DOUBLE_EQ(g[1], 0.8);
  EXPECT_EQ(g[2], 0.0);  // the zero row gets 0, not NaN
  EXPECT_EQ(g[3], 0.0);

  Var z = leaf({3}, {0, 0, 0});
  const Var l2 = ag::norm_l2(z);
  EXPECT_EQ(l2.grad_fn->name(), "norm");
  backward_ones(l2);
  for (double g : grad_values(z)) EXPECT_TRUE(std::isnan(g));
  Var w = leaf({3}, {0, 0, 0});
  const Var np = ag::vector_norm(w, 3.0);
  EXPECT_EQ(np.grad_fn->name(), "norm_p");
  backward_ones(np);
  EXPECT_EQ(grad_values(w), (Values{0, 0, 0}));

  // p = 1: sign(x) for every non-zero element.
  Var s = leaf({4}, {-2, 0, 3, -0.5});
  backward_ones(ag::vector_norm(s, 1.0));
  EXPECT_EQ(grad_values(s), (Values{-1, 0, 1, -1}));
  EXPECT_EQ(values(ag::vector_norm(constant({2}, {3, -4}), 2.0).data), (Values{5}));
  EXPECT_EQ(values(ag::vector_norm(constant({2}, {3, -4}), 1.0).data), (Values{7}));
}

TEST(Norms, AxisChecksInOrder) {
  const Var x = ramp23();
  EXPECT_EQ(failure_text([&] { ag::norm_p_axis(x, 2.0, 2); }), "norm_p_axis: axis 2 out of bounds");
  const Var e(TensorData::zeros(ShapeVec{2, 0}));
  EXPECT_EQ(failure_text([&] { ag::norm_p_axis(e, 0.0, 1); }), "norm_p_axis: axis 1 has zero elements");
  const char* prefix = "norm_p_axis: ord must be a finite positive number, got ";
  for (const auto& [p, text] : std::vector<std::pair<double, std::string>>{
           {0.0, "0.0"}, {-1.0, "-1.0"}, {kInf, "inf"}, {kNaN, "NaN"}, {-kInf, "-inf"}}) {
    EXPECT_EQ(failure_text([&] { ag::norm_p_axis(x, p, 0); }), prefix + text);
  }
}

TEST(Variance, WorkedExamplesAndChecks) {
  const auto [v, m] = ag::var_mean(leaf({4}, {1, 2, 3, 4}), true);
  EXPECT_DOUBLE_EQ(values(v.data)[0], 5.0 / 3.0);
  EXPECT_EQ(values(m.data), (Values{2.5}));
  EXPECT_EQ(values(ag::var_mean(constant({4}, {1, 2, 3, 4}), false).first.data), (Values{1.25}));
  EXPECT_EQ(values(ag::var_mean(constant({1}, {7}), false).first.data), (Values{0}));
  EXPECT_EQ(failure_text([&] { ag::var_mean(constant({1}, {7}), true); }),
            "var_mean: unbiased variance of a single element divides by zero");
  EXPECT_EQ(failure_text([&] { ag::var_mean(Var(TensorData::zeros(ShapeVec{0})), false); }),
            "var_mean: empty tensor has no variance");
  const auto [va, ma] = ag::var_mean_axis(ramp23(), 1, true);
  EXPECT_EQ(shape_of(va.data), (Shape{2, 1}));
  EXPECT_EQ(shape_of(ma.data), (Shape{2, 1}));
  EXPECT_EQ(values(va.data), (Values{1, 1}));
  EXPECT_EQ(failure_text([&] { ag::var_mean_axis(ramp23(), 2, true); }), "var_mean_axis: axis 2 out of range for rank 2");
  EXPECT_EQ(failure_text([&] { ag::var_mean_axis(constant({2, 1}, {1, 2}), 1, true); }),
            "var_mean_axis: unbiased variance along axis 1 of extent 1 divides by zero");
  EXPECT_EQ(failure_text([&] { ag::var_mean_axis(Var(TensorData::zeros(ShapeVec{2, 0})), 1, false); }),
            "var_mean_axis: unbiased variance along axis 1 of extent 0 divides by zero");
}

// Without a graph the variance along an axis takes one fused pass; it must give the recorded steps' bits.
TEST(Variance, TheUnrecordedPassGivesTheBitsOfTheRecordedSteps) {
  for (const Shape& shape : {Shape{5, 7}, Shape{3, 4, 6}, Shape{2, 1, 9, 1}, Shape{300, 257}, Shape{4, 3000, 3}}) {
    const Values v = sample(count(shape), -3, 5, shape.size() + shape[0]);
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      if (shape[axis] < 2) continue;
      for (bool dense : {true, false}) {
        SCOPED_TRACE(orlix::format_list(shape) + " axis " + std::to_string(axis) + (dense ? "" : " non-dense"));
        const TensorData t = dense ? tensor(shape, v) : non_dense(shape, v);
        const auto fused = ag::var_mean_axis(Var(t), axis, true);
        const auto steps = ag::var_mean_axis(Var::leaf(t, true), axis, true);
        ASSERT_TRUE(steps.first.grad_fn);
        EXPECT_EQ(values(fused.first.data), values(steps.first.data));
        EXPECT_EQ(values(fused.second.data), values(steps.second.data));
      }
    }
  }
}

// ---- sort, top-k and gather --------------------------------------------------------------------------------

TEST(Sort, WorkedExamplesStabilityAndNaNLast) {
  Var x = leaf({3}, {3, 1, 2});
  const auto [v, i] = ag::sort(x, 0, false);
  EXPECT_EQ(values(v.data), (Values{1, 2, 3}));
  EXPECT_EQ(values(i), (Values{1, 2, 0}));
  EXPECT_EQ(v.grad_fn->name(), "sort");
  backward(v, tensor({3}, {10, 20, 30}));
  EXPECT_EQ(grad_values(x), (Values{30, 10, 20}));

  struct Row {
    Values x;
    bool descending;
    Values positions;
  } rows[] = {
      {{1, 3, 3, 2}, false, {0, 3, 1, 2}},
      {{1, 3, 3, 2}, true, {1, 2, 3, 0}},
      // A total order: every NaN after every number in both directions, -0.0 equal to +0.0, ties stable.
      {{kNaN, 1, -0.0, 0.0, kNaN, -1}, false, {5, 2, 3, 1, 0, 4}},
      {{kNaN, 1, -0.0, 0.0, kNaN, -1}, true, {1, 2, 3, 5, 0, 4}},
      {{kInf, kNaN, -kInf, 5}, false, {2, 3, 0, 1}},
      {{kInf, kNaN, -kInf, 5}, true, {0, 3, 2, 1}},
  };
  for (const Row& r : rows) {
    const auto [sv, si] = ag::sort(constant({r.x.size()}, r.x), 0, r.descending);
    EXPECT_EQ(values(si), r.positions);
  }
  // The values are the input's own: the sign of a zero and a NaN's payload survive.
  const double payload = std::bit_cast<double>(0x7ff8'0000'0000'1234ull);
  for (bool descending : {false, true}) {
    const auto [zv, zi] = ag::sort(constant({4}, {0.0, payload, -0.0, -2.5}), 0, descending);
    const Values got = values(zv.data);
    const std::size_t z0 = descending ? 0 : 1;
    EXPECT_FALSE(std::signbit(got[z0]));
    EXPECT_TRUE(std::signbit(got[z0 + 1]));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[3]), 0x7ff8'0000'0000'1234ull);
    EXPECT_EQ(got[descending ? 2 : 0], -2.5);
  }
  EXPECT_EQ(failure_text([&] { ag::sort(ramp23(), 2, false); }), "sort: axis 2 out of range for 2-D tensor");
  const auto [ev, ei] = ag::sort(Var(TensorData::zeros(ShapeVec{2, 0})), 1, false);
  EXPECT_EQ(shape_of(ev.data), (Shape{2, 0}));
  EXPECT_EQ(shape_of(ei), (Shape{2, 0}));
}

// Rows long enough for the radix sort, and one long enough for the parallel one, against a stable reference.
TEST(Sort, LongRowsMatchAStableReference) {
  for (std::uint64_t n : {1000ull, 70'000ull}) {
    Values x = sample(n, -4, 4, n);
    for (std::size_t i = 0; i < n; i += 7) x[i] = std::round(x[i]);  // ties
    for (std::size_t i = 3; i < n; i += 101) x[i] = kNaN;
    for (bool descending : {false, true}) {
      std::vector<std::size_t> order(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = i;
      auto rank = [&](double v) { return std::isnan(v) ? kInf : (descending ? -v : v); };
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (std::isnan(x[a]) || std::isnan(x[b])) return !std::isnan(x[a]) && std::isnan(x[b]);
        return rank(x[a]) < rank(x[b]);
      });
      const auto [v, i] = ag::sort(constant({n}, x), 0, descending);
      const Values got = values(i);
      bool same = true;
      for (std::size_t k = 0; k < n; ++k) same = same && got[k] == static_cast<double>(order[k]);
      EXPECT_TRUE(same) << n << (descending ? " descending" : " ascending");
    }
  }
}

TEST(Topk, WorkedExamplesAndMessages) {
  Var x = leaf({3}, {5, 1, 7});
  const auto [v, i] = ag::topk(x, 2, 0, true);
  EXPECT_EQ(values(v.data), (Values{7, 5}));
  EXPECT_EQ(values(i), (Values{2, 0}));
  EXPECT_EQ(v.grad_fn->name(), "topk");
  backward(v, tensor({2}, {1, 2}));
  EXPECT_EQ(grad_values(x), (Values{2, 0, 1}));
  EXPECT_EQ(values(ag::topk(constant({3}, {1, 3, 2}), 2, 0, false).second), (Values{0, 2}));
  EXPECT_EQ(values(ag::topk(constant({3}, {5, 7, 7}), 1, 0, true).second), (Values{1}));
  EXPECT_EQ(values(ag::topk(constant({4}, {kNaN, 1, kNaN, 2}), 3, 0, true).second), (Values{3, 1, 0}));
  EXPECT_EQ(shape_of(ag::topk(Var(TensorData::zeros(ShapeVec{2, 5})), 3, 1, true).first.data), (Shape{2, 3}));
  EXPECT_EQ(failure_text([&] { ag::topk(constant({3}, {1, 2, 3}), 0, 0, true); }), "topk: k=0 invalid for dim_size=3");
  EXPECT_EQ(failure_text([&] { ag::topk(constant({3}, {1, 2, 3}), 4, 0, true); }), "topk: k=4 invalid for dim_size=3");
  EXPECT_EQ(failure_text([&] { ag::topk(ramp23(), 1, 2, true); }), "index out of bounds: the len is 2 but the index is 2");
}

// Top-k is the head of the stable sort order, also with NaNs in front (the heap starts full of them), signed
// zeros at the threshold and ties.
TEST(Topk, IsTheHeadOfTheSortOrder) {
  Values x = {kNaN, kNaN, 1, 2, 3, -0.0, 0.0, 3, kNaN};
  for (int i = 0; i < 40; ++i) x.push_back(std::round(sample(1, -4, 4, i)[0]));
  x.push_back(-0.0);
  const std::uint64_t n = x.size();
  for (bool largest : {true, false})
    for (std::uint64_t k : {1u, 2u, 3u, 5u, 12u}) {
      SCOPED_TRACE(std::to_string(k) + (largest ? " largest" : " smallest"));
      const auto [sv, si] = ag::sort(constant({n}, x), 0, largest);
      const auto [tv, ti] = ag::topk(constant({n}, x), k, 0, largest);
      const Values all = values(si), head = values(ti);
      EXPECT_EQ(head, Values(all.begin(), all.begin() + k));
      const Values sorted = values(sv.data), top = values(tv.data);
      for (std::uint64_t i = 0; i < k; ++i) EXPECT_EQ(std::signbit(top[i]), std::signbit(sorted[i]));
    }
}

TEST(Gather, TheGatherNodeAddsRepeatedPositions) {
  Var x = leaf({3}, {1, 2, 3});
  const TensorData index = tensor({3}, {0, 0, 2});
  const Var y = orlix::record_node<ag::GatherPayload>("gather", orlix_ops::gather(x.data, 0, index), {&x},
                                                      [&](const TensorData&) {
                                                        return ag::GatherPayload{index, x.data.shape(), 0};
                                                      });
  EXPECT_EQ(y.grad_fn->name(), "gather");
  backward_ones(y);
  EXPECT_EQ(grad_values(x), (Values{2, 0, 1}));
}

// ---- recording rule, per family ----------------------------------------------------------------------------

using Family = std::pair<std::string, std::function<Var(const Var&)>>;

// One node per family, on an input of shape [2, 3]. A second pass over a one-node graph adds the same again.
std::vector<Family> node_families() {
  return {
      {"sum", [](const Var& x) { return ag::sum(x); }},
      {"mean_axis", [](const Var& x) { return ag::mean_axis(x, 1); }},
      {"max_axis", [](const Var& x) { return ag::max_axis(x, 0); }},
      {"prod", [](const Var& x) { return ag::prod(x); }},
      {"cumsum", [](const Var& x) { return ag::cumsum(x, 1); }},
      {"cumprod", [](const Var& x) { return ag::cumprod(x, 0); }},
      {"norm", [](const Var& x) { return ag::norm_l2(x); }},
      {"norm_p", [](const Var& x) { return ag::vector_norm(x, 3.0); }},
      {"norm_p_axis", [](const Var& x) { return ag::norm_p_axis(x, 1.5, 1); }},
      {"sort", [](const Var& x) { return ag::sort(x, 1, false).first; }},
      {"topk", [](const Var& x) { return ag::topk(x, 2, 1, true).first; }},
  };
}

// Node families and composites.
std::vector<Family> families() {
  std::vector<Family> out = node_families();
  out.push_back({"log_sum_exp", [](const Var& x) { return ag::log_sum_exp(x, 1); }});
  out.push_back({"var_mean", [](const Var& x) { return ag::var_mean(x, true).first; }});
  out.push_back({"var_mean_axis", [](const Var& x) { return ag::var_mean_axis(x, 0, false).first; }});
  out.push_back({"normalize", [](const Var& x) { return ag::normalize(x, 2.0, 1, 1e-12); }});
  return out;
}

TEST(ReductionRecording, TwoPassesDoubleTheGradient) {
  for (const auto& [name, f] : node_families()) {
    SCOPED_TRACE(name);
    Var x = leaf({2, 3}, {0.5, -1, 2, 3, 0.25, -2});
    const Var y = f(x);
    const TensorData seed = TensorData::ones(y.data.shape());
    backward(y, seed);
    const Values once = grad_values(x);
    backward(y, seed);
    const Values twice = grad_values(x);
    for (std::size_t i = 0; i < once.size(); ++i) EXPECT_DOUBLE_EQ(twice[i], 2 * once[i]);
  }
}

TEST(ReductionRecording, NoGradAndConstantInputsRecordNothing) {
  for (const auto& [name, f] : families()) {
    SCOPED_TRACE(name);
    const Var c = constant({2, 3}, {0.5, -1, 2, 3, 0.25, -2});
    const Var a = f(c);
    EXPECT_FALSE(a.grad);
    EXPECT_FALSE(a.grad_fn);
    const Var x = leaf({2, 3}, {0.5, -1, 2, 3, 0.25, -2});
    orlix::NoGradGuard guard;
    const Var b = f(x);
    EXPECT_FALSE(b.grad);
    EXPECT_FALSE(b.grad_fn);
  }
}

}  // namespace
