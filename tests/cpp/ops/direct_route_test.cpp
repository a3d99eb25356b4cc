// Small dense operands take a direct route to the element loops; these tests hold it to the bits of the general
// route (the same values behind a strided layout) on both sides of its size limit, and to the general route's
// failures for layouts it does not take.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backend_views.hpp"
#include "failure_capture.hpp"
#include "ops/backend.hpp"
#include "ops/unary.hpp"

namespace {

using namespace backend_test;
using orlix_ops::BinaryOp;
using orlix_ops::UnaryOp;
using u64 = std::uint64_t;

std::vector<double> spread(u64 n, int seed) {
  std::vector<double> v(n);
  for (u64 i = 0; i < n; ++i) v[i] = (double((i * 7 + u64(seed) * 5) % 23) - 11.0) * 0.1875 + 0.03125 * seed;
  return v;
}

// The logical vector v of shape {n} with a junk element between any two: never dense, so the general route.
TensorData strided(const std::vector<double>& v) {
  const u64 n = v.size();
  std::vector<double> s(2 * n, kJunk);
  for (u64 i = 0; i < n; ++i) s[2 * i] = v[i];
  return TensorData(Layout({n}, {2}, 0), dense(ShapeVec{2 * n}, s).storage);
}

// The same values as {1, n} behind an offset, the extent-1 axis carrying an odd stride: dense, so direct.
TensorData odd_unit_axis(const std::vector<double>& v) {
  const u64 n = v.size();
  std::vector<double> s(n + 5, kJunk);
  for (u64 i = 0; i < n; ++i) s[i + 5] = v[i];
  return TensorData(Layout({1, n}, {12345, 1}, 5), dense(ShapeVec{n + 5}, s).storage);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

constexpr u64 kSizes[] = {1, 3, 16'383, 16'384};

TEST(DirectRoute, BinaryArithmeticGivesTheGeneralRoutesBitsAroundTheSizeLimit) {
  for (u64 n : kSizes) {
    const auto a = spread(n, 1), b = spread(n, 2);
    for (BinaryOp op : {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div}) {
      SCOPED_TRACE("n " + std::to_string(n) + " op " + std::to_string(int(op)));
      const auto want = values(orlix_ops::broadcast_binary(strided(a), strided(b), op));
      const TensorData flat = orlix_ops::broadcast_binary(dense(ShapeVec{n}, a), dense(ShapeVec{n}, b), op);
      EXPECT_TRUE(flat.shape() == ShapeVec{n});
      EXPECT_TRUE(same_bits(values(flat), want));
      const TensorData unit = orlix_ops::broadcast_binary(odd_unit_axis(a), odd_unit_axis(b), op);
      EXPECT_TRUE((unit.shape() == ShapeVec{1, n}));
      EXPECT_TRUE(unit.layout.is_dense_row_major());
      EXPECT_TRUE(same_bits(values(unit), want));
      // One operand dense, the other not: the general route, same bits.
      EXPECT_TRUE(same_bits(values(orlix_ops::broadcast_binary(dense(ShapeVec{n}, a), strided(b), op)), want));
    }
  }
  // Both operands one tensor (t + t).
  const auto v = spread(9, 3);
  const TensorData t = dense(ShapeVec{3, 3}, v);
  EXPECT_TRUE(same_bits(values(orlix_ops::broadcast_binary(t, t, BinaryOp::Mul)),
                        values(orlix_ops::broadcast_binary(strided(v), strided(v), BinaryOp::Mul))));
}

TEST(DirectRoute, BinaryFailuresStayThoseOfTheGeneralRoute) {
  // Dense-looking layout reaching past its storage.
  TensorData bad(Layout({4}, {1}, 2), TensorData::zeros({4}).storage);
  const std::string text = failure_text([&] { orlix_ops::broadcast_binary(bad, TensorData::zeros({4}), BinaryOp::Add); });
  EXPECT_EQ(text.rfind("orlix-zuna elementwise_binary failed", 0), 0u) << text;
  EXPECT_EQ(failure_text([] { orlix_ops::broadcast_binary(TensorData::zeros({}), TensorData::zeros({}), BinaryOp::Add); })
                .rfind("orlix-zuna elementwise_binary failed", 0),
            0u);
  EXPECT_EQ(failure_text([] { orlix_ops::broadcast_binary(TensorData::zeros({2}), TensorData::zeros({3}), BinaryOp::Sub); }),
            "Incompatible shapes for broadcasting");
}

TEST(DirectRoute, InPlaceArithmeticGivesTheGeneralRoutesBitsAndKeepsOtherHolders) {
  using Kernel = void (*)(TensorData&, const TensorData&);
  const Kernel kernels[] = {orlix_ops::add_inplace, orlix_ops::sub_inplace, orlix_ops::mul_inplace,
                            orlix_ops::div_inplace};
  for (u64 n : kSizes) {
    const auto a = spread(n, 5), b = spread(n, 6);
    for (Kernel k : kernels) {
      SCOPED_TRACE("n " + std::to_string(n));
      TensorData general = strided(a);
      k(general, strided(b));
      const auto want = values(general);
      TensorData target = odd_unit_axis(a);
      const TensorData holder = target;  // shares the buffer: must keep the old values
      k(target, odd_unit_axis(b));
      EXPECT_TRUE(same_bits(values(target), want));
      EXPECT_TRUE(same_bits(values(holder), a));
      // The operand one tensor with the target (t op= t).
      TensorData self = dense(ShapeVec{n}, a);
      TensorData gself = strided(a);
      k(self, self);
      k(gself, gself);
      EXPECT_TRUE(same_bits(values(self), values(gself)));
    }
  }
}

TEST(DirectRoute, EveryUnaryCodeGivesTheGeneralRoutesBitsAroundTheSizeLimit) {
  const auto word = zuna::pack_unary_param_f64(0.375);
  for (u64 n : kSizes) {
    const auto v = spread(n, 4);
    for (unsigned code = 0; code < zuna::kUnaryOpCount; ++code) {
      const auto op = static_cast<UnaryOp>(code);
      SCOPED_TRACE("n " + std::to_string(n) + " code " + std::to_string(code));
      const auto want = values(orlix_ops::elementwise_unary(op, word, strided(v)));
      EXPECT_TRUE(same_bits(values(orlix_ops::elementwise_unary(op, word, dense(ShapeVec{n}, v))), want));
      const TensorData unit = orlix_ops::elementwise_unary(op, word, odd_unit_axis(v));
      EXPECT_TRUE((unit.shape() == ShapeVec{1, n}));
      EXPECT_TRUE(same_bits(values(unit), want));
    }
  }
}

TEST(DirectRoute, InPlaceUnaryGivesTheBitsOfTheNewTensorAndKeepsOtherHolders) {
  const auto word = zuna::pack_unary_param_f64(0.375);
  // 70,001 elements run in chunks on the task runtime.
  for (u64 n : {u64{1}, u64{16'383}, u64{16'384}, u64{70'001}}) {
    const auto v = spread(n, 7);
    for (unsigned code = 0; code < zuna::kUnaryOpCount; ++code) {
      const auto op = static_cast<UnaryOp>(code);
      SCOPED_TRACE("n " + std::to_string(n) + " code " + std::to_string(code));
      const auto want = values(orlix_ops::elementwise_unary(op, word, dense(ShapeVec{n}, v)));
      TensorData target = dense(ShapeVec{n}, v);
      orlix_ops::elementwise_unary_inplace(op, word, target);
      EXPECT_TRUE(same_bits(values(target), want));
      if (n > 16'384) continue;
      TensorData general = strided(v);
      const TensorData holder = general;  // shares the buffer: must keep the old values
      orlix_ops::elementwise_unary_inplace(op, word, general);
      EXPECT_TRUE(same_bits(values(general), want));
      EXPECT_TRUE(same_bits(values(holder), v));
    }
  }
}

TEST(DirectRoute, ProductOverTheRightOperandKeepsOperandOrderAndOtherHolders) {
  // Two NaNs of different payloads: the result carries the left operand's, as the new tensor does.
  std::uint64_t bits_a = 0x7ff8000000000abcULL, bits_b = 0x7ff8000000000123ULL;
  double nan_a, nan_b;
  std::memcpy(&nan_a, &bits_a, sizeof nan_a);
  std::memcpy(&nan_b, &bits_b, sizeof nan_b);
  for (u64 n : {u64{1}, u64{16'384}, u64{70'001}}) {
    for (unsigned code = 0; code < 4; ++code) {
      const auto op = static_cast<BinaryOp>(code);
      SCOPED_TRACE("n " + std::to_string(n) + " code " + std::to_string(code));
      auto a = spread(n, 3), b = spread(n, 5);
      a[0] = nan_a;
      b[0] = nan_b;
      b[n - 1] = -0.0;
      const TensorData lhs = dense(ShapeVec{n}, a);
      const auto want = values(orlix_ops::broadcast_binary(lhs, dense(ShapeVec{n}, b), op));
      TensorData rhs = dense(ShapeVec{n}, b);
      ASSERT_TRUE(orlix_ops::binary_over_rhs(op, lhs, rhs));
      EXPECT_TRUE(same_bits(values(rhs), want));
      EXPECT_TRUE(same_bits(values(lhs), a));
      // A shared right operand, one of another shape or a strided one is left alone.
      TensorData shared = dense(ShapeVec{n}, b);
      const TensorData holder = shared;
      EXPECT_FALSE(orlix_ops::binary_over_rhs(op, lhs, shared));
      EXPECT_TRUE(same_bits(values(holder), b));
      TensorData other_shape = dense(ShapeVec{1, n}, b);
      EXPECT_FALSE(orlix_ops::binary_over_rhs(op, lhs, other_shape));
      if (n == 1) continue;  // one element behind a stride is dense
      TensorData general = strided(b);
      EXPECT_FALSE(orlix_ops::binary_over_rhs(op, lhs, general));
      EXPECT_TRUE(same_bits(values(general), b));
    }
  }
}

}  // namespace
