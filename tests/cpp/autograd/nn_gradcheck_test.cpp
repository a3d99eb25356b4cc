// The neural-network nodes against central finite differences, on dense inputs and on the same values held in
// non-dense views: one table of cases per family.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "autograd/ops/activation/prelu.hpp"
#include "autograd/ops/nn/softmax.hpp"
#include "failure_capture.hpp"
#include "gradcheck.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "ops/shape_ops.hpp"

namespace {

using namespace ops_support;
using gradcheck::Case;
using gradcheck::check;
namespace ag = orlix_autograd;

std::vector<Case> softmax_cases() {
  std::vector<Case> out;
  for (std::int64_t d : {0, 1, 2, -1}) {
    out.push_back({"softmax dim " + std::to_string(d), {{{2, 3, 4}, -2, 2}},
                   [d](const std::vector<Var>& v) { return ag::softmax(v[0], d); }});
  }
  for (std::uint64_t a : {0, 1, 2}) {
    out.push_back({"log_softmax axis " + std::to_string(a), {{{2, 3, 4}, -2, 2}},
                   [a](const std::vector<Var>& v) { return ag::log_softmax(v[0], a); }});
    out.push_back({"masked_softmax axis " + std::to_string(a), {{{2, 3, 4}, -2, 2}}, [a](const std::vector<Var>& v) {
                     const TensorData mask = TensorData::from_fn(orlix::ShapeVec{2, 3, 4},
                                                                 [](std::uint64_t i) { return i % 3 == 1 ? 0.0 : 1.0; });
                     return ag::masked_softmax(v[0], orlix_ops::masked_softmax(v[0].data, mask, a), a, "masked_softmax");
                   }});
  }
  return out;
}

TEST(NnGradientCheck, SoftmaxFamily) {
  for (const Case& c : softmax_cases())
    for (bool dense : {true, false}) check(c, dense);
}

TEST(NnGradientCheck, Prelu) {
  const std::vector<Case> cases = {
      {"prelu scalar weight", {{{2, 3}, -2, 2}, {{1}, 0.1, 0.5}},
       [](const std::vector<Var>& v) { return ag::prelu(v[0], v[1]); }},
      {"prelu channel weight", {{{2, 3, 4}, -2, 2}, {{3}, 0.1, 0.5}},
       [](const std::vector<Var>& v) { return ag::prelu(v[0], v[1]); }},
      {"prelu last-axis weight", {{{2, 3}, -2, 2}, {{3}, 0.1, 0.5}},
       [](const std::vector<Var>& v) { return ag::prelu(v[0], v[1]); }},
  };
  for (const Case& c : cases)
    for (bool dense : {true, false}) check(c, dense);
}

TEST(SoftmaxNodes, NamesAxesAndRecording) {
  const Var x = leaf({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ag::softmax(x, -1).grad_fn->name(), "softmax");
  EXPECT_EQ(ag::log_softmax(x, 0).grad_fn->name(), "log_softmax");
  EXPECT_EQ(ag::masked_softmax(x, TensorData::zeros({2, 3}), 1, "causal_softmax").grad_fn->name(), "causal_softmax");
  {
    orlix::NoGradGuard no_grad;
    const Var y = ag::softmax(x, 1);
    EXPECT_FALSE(y.requires_grad());
    EXPECT_EQ(y.grad_fn, nullptr);
  }
  const Var c = constant({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ag::log_softmax(c, 1).grad_fn, nullptr);
  // A masked node whose lane is all masked passes no gradient.
  const Var y = ag::masked_softmax(x, TensorData::zeros({2, 3}), 1, "masked_softmax");
  backward_ones(y);
  EXPECT_EQ(grad_values(x), Values(6, 0.0));
}

TEST(SoftmaxNodes, LinePassesGiveTheBitsOfTheWholeTensorPasses) {
  // Along the last axis of a dense value the forwards and backwards run line by line (in parallel for large
  // values); the bits must be those of the whole-tensor backend passes.
  namespace st = orlix_autograd::steps;
  using orlix_ops::max_axis_keepdim;
  using orlix_ops::sum_axis_keepdim;
  const double inf = std::numeric_limits<double>::infinity();
  for (const Shape& shape : {Shape{3, 5}, Shape{2, 3, 7}, Shape{70, 1000}}) {
    SCOPED_TRACE(orlix::format_list(shape));
    const std::uint64_t n = count(shape), last = shape.size() - 1;
    Values xv = sample(n, -30, 30, n);
    xv[1] = inf;  // a line with an infinity and one with a NaN
    xv[n - 2] = std::numeric_limits<double>::quiet_NaN();
    const TensorData x = tensor(shape, xv);
    const TensorData g = tensor(shape, sample(n, -1, 1, n + 1));
    const Var a = Var::leaf(x, true), b = Var::leaf(x, true);
    const Var y = ag::softmax(a, -1);
    const TensorData e = st::un(st::UnaryOp::Exp, st::sub(x, max_axis_keepdim(x, last)));
    const TensorData y_ref = st::div(e, sum_axis_keepdim(e, last));
    EXPECT_EQ(orlix_test::bits(values(y.data)), orlix_test::bits(values(y_ref)));
    backward(y, g);
    TensorData t = st::sub(g, sum_axis_keepdim(st::mul(g, y_ref), last));
    orlix_ops::mul_inplace(t, y_ref);
    EXPECT_EQ(orlix_test::bits(grad_values(a)), orlix_test::bits(values(t)));

    const Var l = ag::log_softmax(b, last);
    const TensorData z = st::sub(x, max_axis_keepdim(x, last));
    const TensorData l_ref = st::sub(z, st::un(st::UnaryOp::Log, sum_axis_keepdim(st::un(st::UnaryOp::Exp, z), last)));
    EXPECT_EQ(orlix_test::bits(values(l.data)), orlix_test::bits(values(l_ref)));
    backward(l, g);
    const TensorData u = st::sub(g, st::mul(st::un(st::UnaryOp::Exp, l_ref), sum_axis_keepdim(g, last)));
    EXPECT_EQ(orlix_test::bits(grad_values(b)), orlix_test::bits(values(u)));
  }
}

TEST(SoftmaxNodes, AxisMessages) {
  const Var x = leaf({2, 3, 4}, Values(24, 0.5));
  EXPECT_EQ(values(ag::softmax(x, -3).data), values(ag::softmax(x, 0).data));
  EXPECT_EQ(failure_text([&] { ag::softmax(x, -4); }), "softmax dim -4 out of bounds for ndim=3");
  EXPECT_EQ(failure_text([&] { ag::softmax(x, 3); }), "softmax dim 3 out of bounds for ndim=3");
  EXPECT_EQ(failure_text([&] { ag::log_softmax(x, 3); }), "log_softmax: axis 3 out of bounds for ndim 3");
}

}  // namespace
