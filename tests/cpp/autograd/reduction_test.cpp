// Reductions, statistics, scans and sorting nodes: worked examples with exact values, the gradient check of every
// node kind on dense and non-dense inputs, and the recording rule per family.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "autograd/ops/reduction/reduce.hpp"
#include "failure_capture.hpp"
#include "gradcheck.hpp"

namespace {

using namespace ops_support;
using gradcheck::Case;
using gradcheck::check;
namespace ag = orlix_autograd;

constexpr double kInf = std::numeric_limits<double>::infinity();

Var ramp23() { return leaf({2, 3}, {1, 2, 3, 4, 5, 6}); }

// ---- gradient check of every node kind ---------------------------------------------------------------------

std::vector<Case> reduction_cases() {
  auto one = [](std::string name, Shape shape, std::function<Var(const Var&)> f) {
    return Case{std::move(name), {{std::move(shape), -2, 2}}, [f](const std::vector<Var>& v) { return f(v[0]); }};
  };
  std::vector<Case> out = {
      one("sum", {2, 3, 4}, [](const Var& x) { return ag::sum(x); }),
      one("mean", {2, 3, 4}, [](const Var& x) { return ag::mean(x); }),
      one("sum of a vector", {5}, [](const Var& x) { return ag::sum(x); }),
  };
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::string a = " axis " + std::to_string(axis);
    out.push_back(one("sum_axis" + a, {2, 3, 4}, [axis](const Var& x) { return ag::sum_axis(x, axis); }));
    out.push_back(one("mean_axis" + a, {2, 3, 4}, [axis](const Var& x) { return ag::mean_axis(x, axis); }));
    out.push_back(one("max_axis" + a, {2, 3, 4}, [axis](const Var& x) { return ag::max_axis(x, axis); }));
    out.push_back(one("min_axis" + a, {2, 3, 4}, [axis](const Var& x) { return ag::min_axis(x, axis); }));
    out.push_back(one("log_sum_exp" + a, {2, 3, 4}, [axis](const Var& x) { return ag::log_sum_exp(x, axis); }));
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

// ---- recording rule, per family ----------------------------------------------------------------------------

using Family = std::pair<std::string, std::function<Var(const Var&)>>;

// One node per family, on an input of shape [2, 3]. A second pass over a one-node graph adds the same again.
std::vector<Family> node_families() {
  return {
      {"sum", [](const Var& x) { return ag::sum(x); }},
      {"mean_axis", [](const Var& x) { return ag::mean_axis(x, 1); }},
      {"max_axis", [](const Var& x) { return ag::max_axis(x, 0); }},
  };
}

// Node families and composites.
std::vector<Family> families() {
  std::vector<Family> out = node_families();
  out.push_back({"log_sum_exp", [](const Var& x) { return ag::log_sum_exp(x, 1); }});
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
