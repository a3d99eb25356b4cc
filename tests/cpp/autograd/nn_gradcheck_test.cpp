// The neural-network nodes against central finite differences, on dense inputs and on the same values held in
// non-dense views: one table of cases per family.
#include <gtest/gtest.h>

#include <string>

#include "autograd/ops/activation/prelu.hpp"
#include "autograd/ops/nn/softmax.hpp"
#include "failure_capture.hpp"
#include "gradcheck.hpp"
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

TEST(SoftmaxNodes, AxisMessages) {
  const Var x = leaf({2, 3, 4}, Values(24, 0.5));
  EXPECT_EQ(values(ag::softmax(x, -3).data), values(ag::softmax(x, 0).data));
  EXPECT_EQ(failure_text([&] { ag::softmax(x, -4); }), "softmax dim -4 out of bounds for ndim=3");
  EXPECT_EQ(failure_text([&] { ag::softmax(x, 3); }), "softmax dim 3 out of bounds for ndim=3");
  EXPECT_EQ(failure_text([&] { ag::log_softmax(x, 3); }), "log_softmax: axis 3 out of bounds for ndim 3");
}

}  // namespace
