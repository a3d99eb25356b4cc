#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "backend_views.hpp"
#include "failure_capture.hpp"
#include "ops/reduce_all.hpp"
#include "ops/unary.hpp"

namespace {

using namespace backend_test;
using orlix_ops::UnaryOp;

std::vector<double> mixed(std::uint64_t n) {
  std::vector<double> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = (double(i % 9) - 4.0) * 0.375;
  return v;
}

TEST(ElementwiseUnary, EveryRankAndLayoutAgainstTheScalarFormula) {
  const std::vector<ShapeVec> shapes = {{5}, {2, 3}, {2, 1, 3}, {1, 2, 2, 3}, {2, 1, 1, 2, 3}, {1, 2, 1, 2, 1, 3}};
  struct OpCase {
    UnaryOp op;
    zuna::UnaryKernelOp kernel;
    double param;
  };
  const std::vector<OpCase> ops = {{UnaryOp::Relu, zuna::UnaryKernelOp::relu, 0},
                                   {UnaryOp::Neg, zuna::UnaryKernelOp::neg, 0},
                                   {UnaryOp::Exp, zuna::UnaryKernelOp::exp, 0},
                                   {UnaryOp::LeakyRelu, zuna::UnaryKernelOp::leaky_relu, 0.125}};
  for (const auto& shape : shapes) {
    const std::uint64_t n = orlix::Layout::contiguous(shape).numel();
    const auto v = mixed(n);
    for (const auto& oc : ops) {
      const auto word = zuna::pack_unary_param_f64(oc.param);
      std::vector<double> want(n);
      for (std::uint64_t i = 0; i < n; ++i) want[i] = zuna::unary_scalar(oc.kernel, v[i], word);
      for (const auto& var : variants(shape, v)) {
        SCOPED_TRACE(orlix::format_list(shape) + " " + var.name + " op " + std::to_string(int(oc.op)));
        TensorData r = orlix_ops::elementwise_unary(oc.op, word, var.t);
        EXPECT_TRUE(r.shape() == shape);
        EXPECT_TRUE(r.layout.is_dense_row_major());
        EXPECT_EQ(r.offset(), 0u);
        EXPECT_EQ(values(r), want);
      }
    }
  }
}

TEST(ElementwiseUnary, RankOutsideOneToSixFails) {
  EXPECT_EQ(failure_text([] { orlix_ops::elementwise_unary(UnaryOp::Relu, 0, TensorData::zeros({})); }),
            "orlix-zuna elementwise_unary failed: StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 0\" }");
  EXPECT_EQ(failure_text([] { orlix_ops::elementwise_unary(UnaryOp::Relu, 0, TensorData::zeros({1, 1, 1, 1, 1, 1, 2})); }),
            "orlix-zuna elementwise_unary failed: StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 7\" }");
  // A layout reaching past its storage is refused before anything is computed.
  TensorData bad(orlix::Layout({4}, {1}, 2), TensorData::zeros({4}).storage);
  EXPECT_EQ(failure_text([&] { orlix_ops::elementwise_unary(UnaryOp::Neg, 0, bad); }),
            "orlix-zuna elementwise_unary failed: StorageError { reason: \"storage length 4 does not cover layout "
            "physical offsets 2..=5\" }");
  EXPECT_EQ(values(orlix_ops::elementwise_unary(UnaryOp::Neg, 0, iota({0, 3}))).size(), 0u);
}

TEST(SumAll, DenseViewsEmptyAndRankZero) {
  const auto v = mixed(24);
  double want = 0;
  for (double x : v) want += x;  // exact: multiples of 0.375 with small sums
  for (const auto& var : variants({2, 3, 4}, v)) {
    SCOPED_TRACE(var.name);
    EXPECT_EQ(orlix_ops::sum_all(var.t), want);
  }
  EXPECT_EQ(orlix_ops::sum_all(iota({3, 0})), 0.0);
  EXPECT_EQ(orlix_ops::norm_l2(iota({0})), 0.0);
  EXPECT_EQ(orlix_ops::sum_all(TensorData::full(std::vector<std::uint64_t>{}, 4.5)), 4.5);
  // A rank-0 value behind an offset is one element as well.
  TensorData scalar_view(orlix::Layout({}, {}, 2), iota({3}, 7).storage);
  EXPECT_EQ(orlix_ops::sum_all(scalar_view), 9.0);
}

TEST(NormL2, ValuesAndUnscaledOverflow) {
  EXPECT_EQ(orlix_ops::norm_l2(dense({2}, {3, 4})), 5.0);
  for (const auto& var : variants({2, 2}, {1, 2, 2, 4})) EXPECT_EQ(orlix_ops::norm_l2(var.t), 5.0) << var.name;
  EXPECT_EQ(orlix_ops::norm_l2(dense({1}, {1e200})), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(orlix_ops::norm_l2(dense({2}, {1, std::nan("")}))));
}

}  // namespace
