#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "backend_views.hpp"
#include "failure_capture.hpp"
#include "ops/backend.hpp"

namespace {

using namespace backend_test;
using orlix_ops::BinaryOp;
using u64 = std::uint64_t;

double apply(BinaryOp op, double a, double b) {
  switch (op) {
    case BinaryOp::Add: return a + b;
    case BinaryOp::Sub: return a - b;
    case BinaryOp::Mul: return a * b;
    case BinaryOp::Div: return a / b;
    case BinaryOp::Eq: return a == b ? 1.0 : 0.0;
    case BinaryOp::Ne: return a != b ? 1.0 : 0.0;
    case BinaryOp::Lt: return a < b ? 1.0 : 0.0;
    case BinaryOp::Gt: return b < a ? 1.0 : 0.0;
    case BinaryOp::Le: return a <= b ? 1.0 : 0.0;
    case BinaryOp::Ge: return b <= a ? 1.0 : 0.0;
  }
  return 0;
}

bool comparison_code(BinaryOp op) { return static_cast<int>(op) >= 4; }

std::vector<double> sample(u64 n, int seed) {
  std::vector<double> v(n);
  for (u64 i = 0; i < n; ++i) v[i] = double(int((i * 5 + seed * 3) % 7) - 3) * 0.5;
  if (n > 2) v[1] = std::numeric_limits<double>::quiet_NaN();
  return v;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
  return true;
}

// Every code at ranks 1 to 6 with each operand laid out four ways; arithmetic codes also broadcast an operand
// whose leading axis and last axis are of extent 1.
TEST(BroadcastBinary, EveryCodeRankAndLayoutAgainstScalarReference) {
  const BinaryOp codes[] = {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div, BinaryOp::Eq,
                            BinaryOp::Ne,  BinaryOp::Lt,  BinaryOp::Gt,  BinaryOp::Le,  BinaryOp::Ge};
  for (std::size_t rank = 1; rank <= 6; ++rank) {
    ShapeVec shape(rank, 1);
    for (std::size_t j = 0; j < rank; ++j) shape[j] = j % 2 == 0 ? 3 : 2;
    const u64 n = orlix::Layout::contiguous(shape).numel();
    ShapeVec bshape = shape;  // broadcast operand: extent 1 on the first and the last axis
    bshape[0] = 1;
    bshape[rank - 1] = 1;
    const u64 bn = orlix::Layout::contiguous(bshape).numel();
    const auto av = sample(n, 1), bv = sample(n, 2), cv = sample(bn, 3);
    const auto strides = orlix::Layout::contiguous(shape).strides;
    const auto bstrides = orlix::Layout::contiguous(bshape).strides;
    for (BinaryOp op : codes) {
      std::vector<double> same(n), bcast(n);
      for (u64 i = 0; i < n; ++i) {
        same[i] = apply(op, av[i], bv[i]);
        // Position of element i in the broadcast operand.
        u64 rest = i, at = 0;
        for (std::size_t j = 0; j < rank; ++j) {
          const u64 c = rest / strides[j];
          rest %= strides[j];
          if (bshape[j] != 1) at += c * bstrides[j];
        }
        bcast[i] = apply(op, av[i], cv[at]);
      }
      for (const auto& a : variants(shape, av))
        for (const auto& b : variants(shape, bv)) {
          SCOPED_TRACE("rank " + std::to_string(rank) + " op " + std::to_string(int(op)) + " " + a.name + " / " + b.name);
          EXPECT_TRUE(same_bits(values(orlix_ops::broadcast_binary(a.t, b.t, op)), same));
        }
      if (comparison_code(op)) continue;
      for (const auto& a : variants(shape, av))
        for (const auto& c : variants(bshape, cv)) {
          SCOPED_TRACE("broadcast rank " + std::to_string(rank) + " op " + std::to_string(int(op)) + " " + a.name +
                       " / " + c.name);
          EXPECT_TRUE(same_bits(values(orlix_ops::broadcast_binary(a.t, c.t, op)), bcast));
          // The same through the in-place form into a view: only the view's elements change.
          TensorData target = a.t;
          const std::vector<double> before(target.storage.as_f64().begin(), target.storage.as_f64().end());
          const TensorData other_holder = a.t;
          switch (op) {
            case BinaryOp::Add: orlix_ops::add_inplace(target, c.t); break;
            case BinaryOp::Sub: orlix_ops::sub_inplace(target, c.t); break;
            case BinaryOp::Mul: orlix_ops::mul_inplace(target, c.t); break;
            default: orlix_ops::div_inplace(target, c.t); break;
          }
          EXPECT_TRUE(same_bits(values(target), bcast));
          EXPECT_TRUE(same_bits(values(other_holder), av));
          EXPECT_FALSE(target.storage.shares_buffer_with(other_holder.storage));
        }
    }
  }
}

// A million and a half elements, dense and transposed, broadcast against one row: same bits as element by element.
TEST(BroadcastBinary, LargeOperandsMatchTheScalarReference) {
  const u64 rows = 1536, cols = 1024;
  const auto av = sample(rows * cols, 4), cv = sample(cols, 5);
  const TensorData a = dense({rows, cols}, av);
  const TensorData transposed(orlix::Layout({rows, cols}, {1, rows}, 0), dense({cols, rows}, av).storage);
  const TensorData c = dense({1, cols}, cv);
  const auto r = values(orlix_ops::broadcast_binary(a, c, BinaryOp::Mul));
  const auto rt = values(orlix_ops::broadcast_binary(transposed, c, BinaryOp::Sub));
  for (u64 i = 0; i < rows; ++i)
    for (u64 j = 0; j < cols; ++j) {
      ASSERT_TRUE(same_bits({r[i * cols + j]}, {av[i * cols + j] * cv[j]})) << i << "," << j;
      ASSERT_TRUE(same_bits({rt[i * cols + j]}, {av[j * rows + i] - cv[j]})) << i << "," << j;
    }
}

}  // namespace
