// Parameterised activation nodes, clamp and pow: exact values at the edges of each definition.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "failure_capture.hpp"
#include "ops_support.hpp"

namespace {

using namespace ops_support;
namespace ag = orlix_autograd;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expect_same(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << i;
      EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << i;
    }
  }
}

struct GradRow {
  std::string name;
  std::function<Var(const Var&)> f;
  Values x, want;  // the gradient with seed 2.0 everywhere
};

Values grad_with_seed_two(const GradRow& r) {
  Var x = leaf({r.x.size()}, r.x);
  Var y = r.f(x);
  backward(y, filled({r.x.size()}, 2.0));
  return grad_values(x);
}

TEST(ParameterisedNodes, GradientAtTheEdges) {
  const std::vector<GradRow> rows = {
      // The bounds act with their full 64-bit value: -0.1 itself is on the bound, the next value up inside.
      {"hardtanh at bounds of full precision", [](const Var& x) { return ag::hardtanh(x, -0.1, 0.3); },
       {-0.1, std::nextafter(-0.1, 0.0), -0.10000000149011612, 0.3, std::nextafter(0.3, 0.0), kNaN, 0.2},
       {0, 2, 0, 0, 2, 0, 2}},
      {"hardtanh beyond the 32-bit range", [](const Var& x) { return ag::hardtanh(x, -1e39, 1e39); },
       {-1e300, 3e38, 1e300}, {0, 2, 0}},
      {"threshold", [](const Var& x) { return ag::threshold(x, 0.5, 9.0); }, {0.5, 0.6, kNaN}, {0, 2, 0}},
      {"threshold of full precision", [](const Var& x) { return ag::threshold(x, 0.1, 0.3); },
       {0.1, 0.1000000001, 0.10000000149011612}, {0, 2, 2}},
      {"leaky_relu", [](const Var& x) { return ag::leaky_relu(x, 0.25); }, {0.0, kNaN, 1.0, -1.0}, {0.5, 0.5, 2, 0.5}},
      {"celu", [](const Var& x) { return ag::celu(x, 2.0); }, {0.0, kNaN, -2.0}, {2, kNaN, 2 * std::exp(-1.0)}},
      {"hardshrink", [](const Var& x) { return ag::hardshrink(x, 0.5); }, {0.5, -0.5, 0.6, kNaN}, {0, 0, 2, 0}},
      {"softshrink", [](const Var& x) { return ag::softshrink(x, 0.5); }, {0.5, -0.5, -0.6, kNaN}, {0, 0, 2, 0}},
      {"clamp", [](const Var& x) { return ag::clamp(x, -1.0, 1.0); },
       {-1.0, 1.0, -1.0000001, 1.0000001, kNaN, 0.0}, {2, 2, 0, 0, 2, 2}},
      {"clamp min above max", [](const Var& x) { return ag::clamp(x, 1.0, -1.0); }, {0.0, 1.0, -1.0, kNaN}, {0, 0, 0, 2}},
      {"pow 2", [](const Var& x) { return ag::pow(x, 2.0); }, {3.0}, {12}},
      {"pow -1", [](const Var& x) { return ag::pow(x, -1.0); }, {2.0, 0.0}, {-0.5, 0}},
      {"pow 0", [](const Var& x) { return ag::pow(x, 0.0); }, {2.0, 0.0, kNaN}, {0, 0, 0}},
      {"pow 1", [](const Var& x) { return ag::pow(x, 1.0); }, {2.0, 0.0}, {2, 2}},
      {"pow 0.5", [](const Var& x) { return ag::pow(x, 0.5); }, {4.0}, {0.5}},
      {"pow 3 negative", [](const Var& x) { return ag::pow(x, 3.0); }, {-2.0, 0.0}, {24, 0}},
      // Counts beyond the 32-bit range keep the sign of the mathematical derivative n·x^(n−1).
      {"pow 2^32", [](const Var& x) { return ag::pow(x, 4294967296.0); }, {-1.0, 1.0, 0.5, 0.0},
       {-2 * 4294967296.0, 2 * 4294967296.0, 0, 0}},
      {"pow 2^32 + 1", [](const Var& x) { return ag::pow(x, 4294967297.0); }, {-1.0, -2.0}, {2 * 4294967297.0, kInf}},
      {"pow -2^32", [](const Var& x) { return ag::pow(x, -4294967296.0); }, {-1.0, 2.0}, {2 * 4294967296.0, 0.0}},
  };
  for (const GradRow& r : rows) {
    SCOPED_TRACE(r.name);
    expect_same(grad_with_seed_two(r), r.want);
  }
}

TEST(ParameterisedNodes, NodeKeepsTheParametersAsGiven) {
  Var y = ag::hardtanh(leaf({1}, {0}), -0.1, 1e39);
  const auto* node = dynamic_cast<const ag::ScalarParamNode*>(y.grad_fn.get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->name(), "hardtanh");
  EXPECT_EQ(std::bit_cast<std::uint64_t>(node->param().first), std::bit_cast<std::uint64_t>(-0.1));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(node->param().second), std::bit_cast<std::uint64_t>(1e39));
  Var l = ag::leaky_relu(leaf({1}, {0}), 0.1);
  EXPECT_EQ(dynamic_cast<const ag::ScalarParamNode*>(l.grad_fn.get())->param().first, 0.1);
}

TEST(ParameterisedNodes, SecondPassAddsTwice) {
  Var x = leaf({1}, {0.5});
  Var y = ag::softshrink(x, 0.25);
  backward_ones(y);
  backward_ones(y);
  EXPECT_EQ(grad_values(x), (Values{2}));
}

TEST(Clamp, InsideValuesPassUnchangedAndNaNStaysNaN) {
  const Var x = constant({8}, {0.1, 0.3, 2.0, -3.0, kNaN, -0.0, -1.0, 1.0});
  expect_same(values(ag::clamp(x, -1.0, 1.0).data), {0.1, 0.3, 1.0, -1.0, kNaN, -0.0, -1.0, 1.0});
  expect_same(values(ag::clamp(constant({2}, {0.3, 0.7}), 0.0, 1.0).data), {0.3, 0.7});
  // With min above max every element that is not NaN becomes max.
  expect_same(values(ag::clamp(constant({4}, {0.0, 5.0, -5.0, kNaN}), 1.0, -1.0).data), {-1, -1, -1, kNaN});
  // A non-dense input gives the same values.
  expect_same(values(ag::clamp(Var(non_dense({2, 2}, {0.1, 5, -5, 0.2})), -1, 1).data), {0.1, 1, -1, 0.2});
}

TEST(Pow, IntegerAndGeneralPaths) {
  struct Row {
    double e;
    Values x, want;
  };
  const std::vector<Row> rows = {
      {3.0, {-3.0, -0.0, 2.0}, {-27.0, 0.0, 8.0}},
      {-1.0, {0.0, -0.0, -2.0}, {kInf, kInf, -0.5}},
      {0.0, {0.0, kNaN, kInf}, {1, 1, 1}},
      {2.0, {-3.0, kNaN}, {9.0, kNaN}},
      {0.5, {-4.0, 0.0, 4.0}, {kNaN, 0.0, 2.0}},
      // Repeated squaring multiplies in a fixed order (b·b, then acc·b): 1.1^5 = 1.1·(1.1²)², not libm's pow.
      {5.0, {1.1}, {1.1 * ((1.1 * 1.1) * (1.1 * 1.1))}},
      // The largest 32-bit count still takes the integer path (exact sign for an odd count) ...
      {2147483647.0, {-1.0, 1.0}, {-1.0, 1.0}},
      {-2147483648.0, {-1.0}, {1.0}},
      // ... and beyond it the magnitude's power with the count's parity, not a wrapped count (2^32 would have
      // become 0, i.e. 1), and not exp(e log x), which is NaN for a negative base.
      {4294967296.0, {2.0, 1.0, 0.5, -2.0, -1.0, -0.5}, {kInf, 1.0, 0.0, kInf, 1.0, 0.0}},
      {4294967297.0, {-2.0, -1.0, 3.0}, {-kInf, -1.0, kInf}},
      {2147483648.0, {-1.0}, {1.0}},
      {-2147483649.0, {-1.0, 2.0, -0.0}, {-1.0, 0.0, kInf}},
      {-4294967296.0, {-2.0, -1.0}, {0.0, 1.0}},
      {1e300, {2.0, -2.0, -1.0, 0.5}, {kInf, kInf, 1.0, 0.0}},
      {kInf, {2.0, 0.5}, {kInf, 0.0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.e);
    expect_same(values(ag::pow(constant({r.x.size()}, r.x), r.e).data), r.want);
  }
  EXPECT_TRUE(ag::pow_integer_count(2147483647.0).has_value());
  EXPECT_FALSE(ag::pow_integer_count(2147483648.0).has_value());
  EXPECT_FALSE(ag::pow_integer_count(2.5).has_value());
  EXPECT_FALSE(ag::pow_integer_count(kNaN).has_value());
}

TEST(Pow, EmptyRankZeroAndNonDenseInputs) {
  const Var empty(TensorData::zeros(ShapeVec{0, 3}));
  EXPECT_EQ(shape_of(ag::pow(empty, 2.0).data), (Shape{0, 3}));
  const Var scalar0(TensorData::full(std::span<const std::uint64_t>{}, 2.0));
  EXPECT_EQ(failure_text([&] { ag::pow(scalar0, 2.0); }).rfind("orlix-zuna reshape validation failed", 0), 0u);
  const Values v = {1, -2, 3, -4, 5, 6};
  EXPECT_EQ(values(ag::pow(Var(non_dense({2, 3}, v)), 3.0).data), values(ag::pow(constant({2, 3}, v), 3.0).data));
  EXPECT_EQ(shape_of(ag::pow(constant({2, 3}, v), 3.0).data), (Shape{2, 3}));
}

}  // namespace
