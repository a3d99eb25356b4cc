#include <gtest/gtest.h>

#include <cmath>

#include "autograd/backward.hpp"
#include "autograd/dropout.hpp"
#include "autograd/grad_mode.hpp"
#include "failure_capture.hpp"
#include "test_nodes.hpp"

namespace {

using namespace testing_nodes;
using orlix::ShapeVec;

// Generator states of seed 1 after one, two and three steps, and their draws.
constexpr std::uint64_t kStates[] = {1082269761ULL, 1152992998833853505ULL, 11177516664432764457ULL};
double draw(std::uint64_t s) { return static_cast<double>(s) * 0x1p-64; }

TEST(DropoutMask, SeedOneDrawsPinTheGenerator) {
  EXPECT_NEAR(draw(kStates[0]), 5.867e-11, 1e-14);
  EXPECT_NEAR(draw(kStates[1]), 0.0625, 1e-4);
  EXPECT_NEAR(draw(kStates[2]), 0.606, 1e-3);
  EXPECT_EQ(values(orlix::dropout_mask({3}, 0.5, 1)), (std::vector<double>{0.0, 0.0, 2.0}));
  // An element is dropped exactly when its draw is below p: p equal to the k-th draw keeps it, the next double
  // above drops it.
  for (std::size_t k = 0; k < 3; ++k) {
    const double u = draw(kStates[k]);
    EXPECT_NE(values(orlix::dropout_mask({3}, u, 1))[k], 0.0) << k;
    EXPECT_EQ(values(orlix::dropout_mask({3}, std::nextafter(u, 1.0), 1))[k], 0.0) << k;
  }
}

TEST(DropoutMask, SeedsShapesAndProbabilities) {
  EXPECT_EQ(values(orlix::dropout_mask({4, 5}, 0.3, 0)), values(orlix::dropout_mask({4, 5}, 0.3, 1337)));
  EXPECT_NE(values(orlix::dropout_mask({4, 5}, 0.3, 1)), values(orlix::dropout_mask({4, 5}, 0.3, 2)));
  // The k-th row-major element uses the k-th draw whatever the rank.
  EXPECT_EQ(values(orlix::dropout_mask({6}, 0.5, 9)), values(orlix::dropout_mask({2, 3}, 0.5, 9)));
  EXPECT_EQ(values(orlix::dropout_mask({6}, 0.5, 9)), values(orlix::dropout_mask({1, 1, 2, 1, 3, 1}, 0.5, 9)));
  int dropped = 0;
  for (double v : values(orlix::dropout_mask({1000}, 0.5, 3))) {
    EXPECT_TRUE(v == 0.0 || v == 2.0);
    dropped += v == 0.0;
  }
  EXPECT_GT(dropped, 400);
  EXPECT_LT(dropped, 600);
  for (double v : values(orlix::dropout_mask({50}, -1.0, 3))) EXPECT_EQ(v, 0.5);  // never dropped, scaled
  for (double v : values(orlix::dropout_mask({50}, 1.5, 3))) EXPECT_EQ(v, 0.0);   // no draw exceeds 1
}

TEST(DropoutWithSeed, IdentityPathsReturnTheInputItself) {
  Var x = scale("x", 1.0, {Var::leaf(TensorData::ones({2, 2}), true)});
  for (auto [p, training] : {std::pair{0.0, true}, std::pair{0.5, false}, std::pair{0.3, false}}) {
    Var y = orlix::dropout_with_seed(x, p, training, 5);
    EXPECT_TRUE(y.data.storage.shares_buffer_with(x.data.storage));
    EXPECT_EQ(y.grad, x.grad);
    EXPECT_EQ(y.grad_fn, x.grad_fn);
  }
  Var r0 = Var::leaf(TensorData::zeros({}), true);
  EXPECT_EQ(orlix::dropout_with_seed(r0, 0.3, false, 1).grad, r0.grad);
}

TEST(DropoutWithSeed, RecordsTheMaskAndItsGradient) {
  const double d[] = {1, 2, 3, 4, 5, 6};
  Var x = Var::leaf(TensorData::from_vec({2, 3}, d), true);
  Var y = orlix::dropout_with_seed(x, 0.5, true, 1);
  ASSERT_TRUE(y.grad_fn);
  EXPECT_EQ(y.grad_fn->name(), "dropout");
  ASSERT_EQ(y.grad_fn->inputs().size(), 1u);
  EXPECT_EQ(y.grad_fn->inputs()[0].grad, x.grad);
  EXPECT_EQ(y.grad_fn->grad_out(), y.grad);
  const std::vector<double> mask = values(orlix::dropout_mask({6}, 0.5, 1));
  std::vector<double> expect(6);
  for (int i = 0; i < 6; ++i) expect[i] = d[i] * mask[i];
  EXPECT_EQ(values(y.data), expect);
  EXPECT_EQ(values(y.grad->snapshot()), std::vector<double>(6, 0.0));
  orlix::backward_with_seed(y, TensorData::full(std::vector<std::uint64_t>{2, 3}, 3.0));
  for (int i = 0; i < 6; ++i) expect[i] = 3.0 * mask[i];
  EXPECT_EQ(values(x.grad->snapshot()), expect);
}

TEST(DropoutWithSeed, NoRecordingWithoutSlotOrUnderNoGrad) {
  Var plain(TensorData::ones({4}));
  Var a = orlix::dropout_with_seed(plain, 0.5, true, 1);
  EXPECT_FALSE(a.grad);
  EXPECT_FALSE(a.grad_fn);
  Var x = Var::leaf(TensorData::ones({4}), true);
  orlix::NoGradGuard guard;
  Var b = orlix::dropout_with_seed(x, 0.5, true, 1);
  EXPECT_FALSE(b.grad);
  EXPECT_FALSE(b.grad_fn);
  EXPECT_EQ(values(b.data), values(orlix::dropout_mask({4}, 0.5, 1)));
}

TEST(DropoutWithSeed, Failures) {
  Var r0 = Var::leaf(TensorData::zeros({}), true);
  EXPECT_EQ(failure_text([&] { (void)orlix::dropout_with_seed(r0, 0.3, true, 1); }),
            "orlix-zuna shape function generation failed: StorageError { reason: \"orlix-zuna dispatch supports "
            "rank 1..=6, got 0\" }");
  EXPECT_EQ(failure_text([] { (void)orlix::dropout_mask({2, std::uint64_t{1} << 62}, 0.3, 1); }),
            "C-contiguous layout must construct: Overflow { reason: \"C-contiguous stride multiplication\" }");
  EXPECT_EQ(failure_text([] { (void)orlix::dropout_mask({std::uint64_t{1} << 63}, 0.3, 1); }),
            "C-contiguous layout must construct: Overflow { reason: \"C-contiguous dimension conversion\" }");
  EXPECT_EQ(failure_text([] { (void)orlix::dropout_mask({std::uint64_t{1} << 61}, 0.3, 1); }), "capacity overflow");
}

}  // namespace
