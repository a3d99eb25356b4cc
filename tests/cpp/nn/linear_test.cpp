#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "autograd/backward.hpp"
#include "autograd/grad_mode.hpp"
#include "failure_capture.hpp"
#include "autograd/ops/arithmetic.hpp"
#include "nn/linear.hpp"
#include "tensor_values.hpp"

namespace {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
using orlix_test::eqf;
using orlix_test::values;

Var input(ShapeVec shape, std::vector<double> data, bool requires_grad = false) {
  return Var::leaf(TensorData::from_vec_shapevec(std::move(shape), data), requires_grad);
}

TEST(LinearCore, DeterministicStartAndForward) {
  const orlix_nn::Linear layer = orlix_nn::Linear::make(3, 2, true);
  EXPECT_EQ(layer.weight.data.shape(), (ShapeVec{2, 3}));
  EXPECT_EQ(values(layer.weight.data), (std::vector<double>(6, 1.0)));
  EXPECT_EQ(values(layer.bias->data), (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(layer.weight.requires_grad() && layer.bias->requires_grad());
  EXPECT_FALSE(layer.weight.grad_fn);
  EXPECT_EQ(values(layer.forward(input({1, 3}, {1, 2, 3})).data), (std::vector<double>{6, 6}));
  // Every rank of 2 or more: each output element is the row's sum (weights 1, bias 0).
  std::vector<double> x(24);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
  const Var y = orlix_nn::Linear::make(4, 5, true).forward(input({2, 3, 4}, x));
  EXPECT_EQ(y.data.shape(), (ShapeVec{2, 3, 5}));
  const std::vector<double> got = values(y.data);
  for (std::size_t row = 0; row < 6; ++row) {
    const double sum = x[4 * row] + x[4 * row + 1] + x[4 * row + 2] + x[4 * row + 3];
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(got[5 * row + k], sum);
  }
  // Zero sizes are accepted.
  const orlix_nn::Linear empty = orlix_nn::Linear::make(0, 0, true);
  EXPECT_EQ(empty.weight.data.shape(), (ShapeVec{0, 0}));
  EXPECT_EQ(empty.bias->data.shape(), (ShapeVec{0}));
}

TEST(LinearCore, GradientsReachWeightBiasAndInput) {
  orlix_nn::Linear layer = orlix_nn::Linear::make(2, 2, true);
  layer.weight.data = TensorData::from_vec({2, 2}, std::vector<double>{1, 2, 3, 4});
  const Var x = input({3, 2}, {1, -1, 2, 0.5, 0, 3}, true);
  const Var y = layer.forward(x);
  EXPECT_EQ(y.grad_fn->name(), "add");
  orlix::backward_with_seed(y, TensorData::ones({3, 2}));
  // dW = gᵀ x with g all ones: column sums of x, per output row; db = batch size; dx = g W.
  EXPECT_EQ(values(layer.weight.grad->snapshot()), (std::vector<double>{3, 2.5, 3, 2.5}));
  EXPECT_EQ(values(layer.bias->grad->snapshot()), (std::vector<double>{3, 3}));
  EXPECT_EQ(values(x.grad->snapshot()), (std::vector<double>{4, 6, 4, 6, 4, 6}));
}

TEST(LinearCore, WithoutBiasAndWithoutRecording) {
  const orlix_nn::Linear layer = orlix_nn::Linear::make(2, 3, false);
  EXPECT_FALSE(layer.bias);
  const Var y = layer.forward(input({1, 2}, {2, 5}));
  EXPECT_EQ(values(y.data), (std::vector<double>{7, 7, 7}));
  EXPECT_EQ(y.grad_fn->name(), "matmul");
  orlix::NoGradGuard off;
  const Var z = layer.forward(input({1, 2}, {2, 5}, true));
  EXPECT_FALSE(z.requires_grad());
  EXPECT_FALSE(z.grad_fn);
}

TEST(LinearCore, ShapeFailures) {
  const orlix_nn::Linear layer = orlix_nn::Linear::make(4, 2, true);
  EXPECT_EQ(failure_text([&] { layer.forward(input({4}, {1, 2, 3, 4})); }),
            "Linear input must have rank >= 2, got shape [4]");
  TensorData rank0 = TensorData::scalar(1.0);
  rank0.layout = orlix::Layout({}, {}, 0);
  EXPECT_EQ(failure_text([&] { layer.forward(Var(rank0)); }),
            "Linear input must have rank >= 2, got shape []");
  EXPECT_EQ(failure_text([&] { layer.forward(input({2, 3}, {1, 2, 3, 4, 5, 6})); }),
            eqf("Linear input last dimension must equal in_features", "3", "4"));
  orlix_nn::Linear odd = layer;
  odd.weight.data = TensorData::zeros_1d(4);
  EXPECT_EQ(failure_text([&] { odd.forward(input({1, 4}, {1, 2, 3, 4})); }),
            "index out of bounds: the len is 1 but the index is 1");
}

}  // namespace

// A sum written over the fresh operand (split over the workers when large) has the bits of `add`, for the other
// operand of the same shape, a bias row of the trailing extents (with or without leading 1s) and shapes that take
// the general element-wise route; a fresh operand someone else holds is left as it was; the node is `add`.
TEST(LinearCore, SumsWrittenOverTheFreshOperandHaveTheBitsOfAdd) {
  struct Case {
    ShapeVec fresh, other;
  };
  const std::vector<Case> cases = {
      {{3, 5}, {5}},             {{3, 5}, {1, 5}},           {{2, 3, 5}, {3, 5}},  {{3, 5}, {3, 1}},
      {{3, 5}, {3, 5}},          {{300, 520}, {520}},        {{4, 60, 70}, {1, 1, 70}},
      {{20, 60, 16}, {20, 60, 16}}, {{7, 70001}, {70001}},   {{2, 2}, {}},
  };
  auto fill = [](const ShapeVec& s, double seed) {
    std::uint64_t n = 1;
    for (auto e : s) n *= e;
    std::vector<double> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = std::sin(seed + 0.37 * static_cast<double>(i)) * 3.0;
    if (n > 1) v[1] = -0.0;
    return TensorData::from_vec_shapevec(s, v);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(orlix::format_list(c.fresh) + " + " + orlix::format_list(c.other));
    const TensorData f = fill(c.fresh, 1.0), o = fill(c.other, 2.0);
    for (bool fresh_is_lhs : {true, false}) {
      const std::vector<double> want =
          values((fresh_is_lhs ? orlix_autograd::add(Var(f), Var(o)) : orlix_autograd::add(Var(o), Var(f))).data);
      const Var got = orlix_nn::add_into_fresh(Var(f.contiguous()), Var(o), fresh_is_lhs);
      EXPECT_EQ(values(got.data), want);
      const std::vector<double> got_v = values(got.data), w = want;
      for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(std::signbit(got_v[i]), std::signbit(w[i]));
      // Held elsewhere: a new buffer, the held values untouched.
      const TensorData held = f.contiguous();
      const TensorData keep = held;
      EXPECT_EQ(values(orlix_nn::add_into_fresh(Var(held), Var(o), fresh_is_lhs).data), want);
      EXPECT_EQ(values(keep), values(f));
    }
    const Var leaf = Var::leaf(o, true);
    const Var recorded = orlix_nn::add_into_fresh(Var(f.contiguous()), leaf, true);
    EXPECT_EQ(recorded.grad_fn->name(), "add");
  }
}
