// The loss node family: the one-element upstream gradient, the slot order and the CTC recursion's conventions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "autograd/ops/loss/loss.hpp"
#include "autograd/ops/loss/loss_node.hpp"
#include "failure_capture.hpp"
#include "ops_support.hpp"

namespace {

using namespace ops_support;
namespace ag = orlix_autograd;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LossNode, ReadsTheOneUpstreamElementThroughAnyLayoutAndRefusesOtherCounts) {
  Var p = leaf({2}, {3.0, 1.0});
  Var t = leaf({2}, {1.0, 1.0});
  Var l = ag::l1_loss(p, t);
  ASSERT_TRUE(l.grad_fn);
  std::vector<orlix::Arc<orlix::GradCell>> slots = {p.grad, t.grad};
  // A one-element view at an offset is read like a dense gradient.
  TensorData wide = tensor({3}, {0.0, 4.0, 0.0});
  TensorData one(orlix::Layout(ShapeVec{1}, ShapeVec{1}, 1), wide.storage);
  l.grad_fn->backward(one, slots);
  EXPECT_EQ(values(p.grad->snapshot()), (Values{2.0, 0.0}));   // sign(d) g / n, sign(0) = 0
  EXPECT_EQ(values(t.grad->snapshot()), (Values{-2.0, 0.0}));  // the target's is negated
  EXPECT_EQ(failure_text([&] { l.grad_fn->backward(tensor({2}, {1.0, 1.0}), slots); }),
            "a loss gradient holds exactly one element; got 2");
  EXPECT_EQ(values(p.grad->snapshot()), (Values{2.0, 0.0}));  // nothing added by the failed pass
}

TEST(LossNode, ServesOnlyThePresentSlots) {
  Var p = constant({3}, {1.0, 2.0, 3.0});
  Var t = leaf({3}, {0.0, 2.0, 5.0});
  Var l = ag::smooth_l1_loss(p, t, 1.5);
  ASSERT_TRUE(l.grad_fn);
  std::vector<orlix::Arc<orlix::GradCell>> slots = {nullptr, t.grad};
  l.grad_fn->backward(tensor({1}, {3.0}), slots);
  // d = [1, 0, -2]: |1| < 1.5 gives d/beta; |-2| >= 1.5 gives the sign; then negated for the target.
  EXPECT_EQ(values(t.grad->snapshot()), (Values{-(1.0 * (1.0 / 1.5) * 1.0), 0.0, 1.0}));
}

TEST(LogAddExp, InfinitiesAndNaN) {
  EXPECT_EQ(ag::log_add_exp(-kInf, -kInf), -kInf);
  EXPECT_EQ(ag::log_add_exp(-kInf, 2.5), 2.5);
  EXPECT_EQ(ag::log_add_exp(2.5, -kInf), 2.5);
  EXPECT_DOUBLE_EQ(ag::log_add_exp(std::log(0.25), std::log(0.5)), std::log(0.75));
  EXPECT_TRUE(std::isnan(ag::log_add_exp(kNaN, 1.0)));
  EXPECT_TRUE(std::isnan(ag::log_add_exp(1.0, kNaN)));
}

TEST(CtcLogAlpha, TablesOfOneLabelOverTwoFrames) {
  // lp[t, c] over two classes, labels [1]: ext = [0, 1, 0].
  const Values lp = {std::log(0.4), std::log(0.6), std::log(0.7), std::log(0.3)};
  const std::vector<std::uint64_t> ext = {0, 1, 0};
  ag::CtcTables tab = ag::ctc_log_alpha(lp, ext, 2, 2);
  // The paths collapsing to [1]: (1,1), (0,1), (1,0).
  const double p = 0.6 * 0.3 + 0.4 * 0.3 + 0.6 * 0.7;
  EXPECT_NEAR(tab.nll, -std::log(p), 1e-15);
  EXPECT_EQ(tab.alpha[2], -kInf);  // state 2 is unreachable at frame 0
  EXPECT_EQ(tab.beta[3], -kInf);   // only the last two states finish at the last frame
  EXPECT_EQ(tab.beta[4], 0.0);
  EXPECT_EQ(tab.beta[5], 0.0);
  // alpha + beta at any frame sums to P over the states.
  for (std::size_t t = 0; t < 2; ++t) {
    double total = 0.0;
    for (std::size_t s = 0; s < 3; ++s) total += std::exp(tab.alpha[t * 3 + s] + tab.beta[t * 3 + s]);
    EXPECT_NEAR(total, p, 1e-15) << t;
  }
  // A repeated label over two frames has no alignment: the loss term is 0, not infinity.
  EXPECT_EQ(ag::ctc_log_alpha(lp, std::vector<std::uint64_t>{0, 1, 0, 1, 0}, 2, 2).nll, 0.0);
}

TEST(NanReductions, ReadEveryLayoutInRowMajorOrder) {
  const Values v{1.0, kNaN, 3.0, 4.0, 5.0, 6.0};
  const TensorData dense = tensor({2, 3}, v);
  struct Case {
    const char* name;
    TensorData x;
    double sum, mean;
  };
  const Case cases[] = {
      {"dense", dense, 19.0, 19.0 / 5.0},
      {"behind an offset", TensorData(orlix::Layout(ShapeVec{3}, ShapeVec{1}, 3), dense.storage), 15.0, 5.0},
      {"transposed", non_dense({2, 3}, v), 19.0, 19.0 / 5.0},
      {"every second element", non_dense({6}, v), 19.0, 19.0 / 5.0},
      // Rows repeated with stride 0: [[1, NaN, 3], [1, NaN, 3]].
      {"broadcast", TensorData(orlix::Layout(ShapeVec{2, 3}, ShapeVec{0, 1}, 0), dense.storage), 8.0, 2.0},
      // Axes of extent 1 take any stride.
      {"extent-1 axis", TensorData(orlix::Layout(ShapeVec{1, 3}, ShapeVec{99, 1}, 3), dense.storage), 15.0, 5.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(values(ag::nansum(Var(c.x)).data), (Values{c.sum})) << c.name;
    EXPECT_EQ(values(ag::nanmean(Var(c.x)).data), (Values{c.mean})) << c.name;
  }
  // The gradient reaches the leaf behind a transposed view: 0 at the NaN, the upstream value elsewhere.
  for (auto reduce : {ag::nansum, ag::nanmean}) {
    Var x = leaf({2, 3}, v);
    backward(reduce(ag::transpose_2d(x)), tensor({1}, {5.0}));
    const double g = reduce == ag::nansum ? 5.0 : 1.0;
    EXPECT_EQ(grad_values(x), (Values{g, 0.0, g, g, g, g}));
  }
}

}  // namespace
