// The recording rule shared by every differentiable operation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "autograd/grad_mode.hpp"
#include "failure_capture.hpp"
#include "ops_support.hpp"

namespace {

using namespace ops_support;
namespace ag = orlix_autograd;

TEST(Recording, LeafIsRecordedAndItsSlotReceivesTheGradient) {
  Var x = leaf({3}, {1, 2, 3});
  Var y = ag::exp(x);
  ASSERT_TRUE(y.requires_grad());
  ASSERT_TRUE(y.grad_fn);
  EXPECT_EQ(y.grad_fn->name(), "exp");
  // One cell: the result's slot is the node's grad_out, zero-filled with the result's shape.
  EXPECT_TRUE(y.grad == y.grad_fn->grad_out());
  EXPECT_EQ(values(y.grad->snapshot()), (Values{0, 0, 0}));
  ASSERT_EQ(y.grad_fn->inputs().size(), 1u);
  EXPECT_TRUE(y.grad_fn->inputs()[0].grad == x.grad);
  backward_ones(y);
  EXPECT_EQ(grad_values(x), values(y.data));
}

TEST(Recording, InputWithoutSlotRecordsNothing) {
  const Var x = constant({2}, {1, 2});
  for (const Var& y : {ag::tanh(x), ag::pow(x, 2.0), ag::clamp(x, 0, 1), ag::add(x, x), ag::transpose_2d(constant({1, 2}, {1, 2}))}) {
    EXPECT_FALSE(y.grad);
    EXPECT_FALSE(y.grad_fn);
  }
}

TEST(Recording, NoGradOnOneThreadOnly) {
  Var x = leaf({2}, {1, 2});
  std::atomic<int> phase{0};
  bool other_recorded = false;
  std::thread other([&] {
    while (phase.load() == 0) std::this_thread::yield();
    other_recorded = ag::sin(x).requires_grad();
    phase.store(2);
  });
  {
    orlix::NoGradGuard guard;
    phase.store(1);  // the other thread computes while this one is inside a no-grad region
    while (phase.load() != 2) std::this_thread::yield();
    const Var here = ag::sin(x);
    EXPECT_FALSE(here.grad);
    EXPECT_FALSE(here.grad_fn);
    EXPECT_FALSE(ag::mul(x, x).requires_grad());
    EXPECT_FALSE(ag::matmul(Var::leaf(filled({2, 2}, 1), true), Var::leaf(filled({2, 2}, 1), true)).requires_grad());
  }
  other.join();
  EXPECT_TRUE(other_recorded);
  EXPECT_TRUE(ag::sin(x).requires_grad());
}

TEST(Recording, ChainedNodesAndSecondPassAddsAgain) {
  Var x = leaf({1}, {0.5});
  Var y = ag::mul(x, constant({1}, {2.0}));  // y = 2x
  Var z = ag::mul(y, constant({1}, {3.0}));  // z = 3y
  ASSERT_EQ(z.grad_fn->inputs().size(), 2u);
  EXPECT_TRUE(z.grad_fn->inputs()[0].grad_fn == y.grad_fn);
  backward_ones(z);
  EXPECT_EQ(values(y.grad->snapshot()), (Values{3}));
  EXPECT_EQ(grad_values(x), (Values{6}));
  backward_ones(z);
  EXPECT_EQ(values(y.grad->snapshot()), (Values{6}));
  EXPECT_EQ(grad_values(x), (Values{18}));
}

TEST(Recording, FailedForwardRecordsNothingAndLeavesInputs) {
  Var a = leaf({2}, {1, 2});
  Var b = leaf({3}, {1, 2, 3});
  EXPECT_EQ(failure_text([&] { ag::add(a, b); }), "Incompatible shapes for broadcasting");
  EXPECT_EQ(a.grad.use_count(), 1u);  // no node kept a copy
  Var r0(TensorData::zeros(ShapeVec{}));
  r0.grad = orlix::new_grad_cell(r0.data.shape());
  EXPECT_EQ(failure_text([&] { ag::relu(r0); }).rfind("orlix-zuna elementwise_unary failed", 0), 0u);
}

}  // namespace
