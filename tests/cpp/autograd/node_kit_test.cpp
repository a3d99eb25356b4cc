#include <gtest/gtest.h>

#include <vector>

#include "autograd/backward.hpp"
#include "autograd/grad_mode.hpp"
#include "autograd/node_kit.hpp"
#include "ops/backend.hpp"
#include "tensor_values.hpp"

namespace {

using orlix::BackwardContext;
using orlix::TensorData;
using orlix::Var;
using orlix_test::values;

TensorData vec(std::vector<double> v) { return TensorData::from_vec_1d(v.size(), std::span<const double>(v)); }

// y = a * w (w a plain number saved in the payload) + b; the contribution of each input is computed only when
// that input is wanted. Counts its runs.
struct AffinePayload {
  double w;
  int* runs;
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    ++*runs;
    if (ctx.wants(0)) {
      ctx.add(0, orlix_ops::broadcast_binary(grad, TensorData::scalar(w), orlix_ops::BinaryOp::Mul));
    }
    ctx.add(1, grad);
  }
};

Var affine(const Var& a, const Var& b, double w, int* runs, int* payloads_made) {
  TensorData out = orlix_ops::broadcast_binary(
      orlix_ops::broadcast_binary(a.data, TensorData::scalar(w), orlix_ops::BinaryOp::Mul), b.data,
      orlix_ops::BinaryOp::Add);
  return orlix::record_node<AffinePayload>("affine", std::move(out), {&a, &b}, [&](const TensorData&) {
    ++*payloads_made;
    return AffinePayload{w, runs};
  });
}

TEST(NodeKit, RecordsNameInputsAndOneSharedCell) {
  int runs = 0, made = 0;
  Var a = Var::leaf(vec({1, 2}), true);
  Var b(vec({10, 20}));
  Var y = affine(a, b, 3.0, &runs, &made);
  EXPECT_EQ(values(y.data), (std::vector<double>{13, 26}));
  ASSERT_TRUE(y.grad_fn);
  EXPECT_EQ(y.grad_fn->name(), "affine");
  ASSERT_EQ(y.grad_fn->inputs().size(), 2u);  // inputs without a slot are kept too
  EXPECT_EQ(y.grad_fn->grad_out().get(), y.grad.get());
  EXPECT_EQ(made, 1);

  orlix::backward_with_seed(y, TensorData::ones_1d(2));
  EXPECT_EQ(values(a.grad->snapshot()), (std::vector<double>{3, 3}));
  orlix::backward_with_seed(y, TensorData::ones_1d(2));
  EXPECT_EQ(values(a.grad->snapshot()), (std::vector<double>{6, 6}));  // a second pass adds again
  EXPECT_EQ(runs, 2);
}

TEST(NodeKit, NothingIsMadeWithoutASlotOrUnderNoGrad) {
  int runs = 0, made = 0;
  Var a(vec({1}));
  Var b(vec({2}));
  Var y = affine(a, b, 2.0, &runs, &made);
  EXPECT_FALSE(y.grad_fn);
  EXPECT_FALSE(y.grad);

  Var c = Var::leaf(vec({1}), true);
  {
    orlix::NoGradGuard guard;
    Var z = affine(c, b, 2.0, &runs, &made);
    EXPECT_FALSE(z.grad_fn);
    EXPECT_FALSE(z.grad);
  }
  EXPECT_EQ(made, 0);  // the payload (and whatever it saves) is built only for a recorded result
}

TEST(NodeKit, BackwardIsSkippedWhenNoSlotIsWanted) {
  int runs = 0, made = 0;
  Var a = Var::leaf(vec({1}), true);
  Var y = affine(a, Var(vec({0})), 1.0, &runs, &made);
  std::vector<orlix::Arc<orlix::GradCell>> none(2);
  y.grad_fn->backward(TensorData::ones_1d(1), none);
  EXPECT_EQ(runs, 0);
}

TEST(NodeKit, SpanOfInputsRecordsEveryOne) {
  int runs = 0;
  std::vector<Var> parts = {Var::leaf(vec({1}), true), Var(vec({2})), Var::leaf(vec({3}), true)};
  std::vector<const Var*> ptrs;
  for (const Var& v : parts) ptrs.push_back(&v);
  struct SumAll {
    int* runs;
    void backward(const TensorData& grad, const BackwardContext& ctx) const {
      ++*runs;
      for (std::size_t i = 0; i < ctx.input_count(); ++i) ctx.add(i, grad);
    }
  };
  Var y = orlix::record_node<SumAll>("sum_all", vec({6}), std::span<const Var* const>(ptrs),
                                     [&](const TensorData&) { return SumAll{&runs}; });
  ASSERT_TRUE(y.grad_fn);
  EXPECT_EQ(y.grad_fn->inputs().size(), 3u);
  orlix::backward_with_seed(y, TensorData::ones_1d(1));
  EXPECT_EQ(values(parts[0].grad->snapshot()), (std::vector<double>{1}));
  EXPECT_EQ(values(parts[2].grad->snapshot()), (std::vector<double>{1}));
  EXPECT_EQ(runs, 1);
}

}  // namespace
