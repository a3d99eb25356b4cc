#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "failure_capture.hpp"
#include "ops/backend.hpp"
#include "tensor_values.hpp"

namespace {

using orlix::Layout;
using orlix::ShapeVec;
using orlix::TensorData;
using orlix_ops::BinaryOp;

TensorData iota(ShapeVec shape, double start = 0) {
  return TensorData::from_fn(std::move(shape), [start](std::uint64_t i) { return start + double(i); });
}

using orlix_test::values;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(BroadcastBinary, ShapesAndValues) {
  struct Case {
    const char* name;
    TensorData a, b;
    BinaryOp op;
    ShapeVec shape;
    std::vector<double> expect;
  };
  const double one[] = {1.0}, zero[] = {0.0}, nan1[] = {kNan};
  const std::vector<Case> cases = {
      {"[2,3] + [3]", iota({2, 3}), iota({3}, 10), BinaryOp::Add, {2, 3}, {10, 12, 14, 13, 15, 17}},
      {"[3] + [2,1]", iota({3}), iota({2, 1}, 10), BinaryOp::Add, {2, 3}, {10, 11, 12, 11, 12, 13}},
      {"[3] - [1]", iota({3}), TensorData::scalar(1), BinaryOp::Sub, {3}, {-1, 0, 1}},
      {"[2] * [2]", iota({2}, 2), iota({2}, 3), BinaryOp::Mul, {2}, {6, 12}},
      {"1 / 0", TensorData::from_vec_1d(1, one), TensorData::from_vec_1d(1, zero), BinaryOp::Div, {1}, {kInf}},
      {"[0] + [1]", iota({0}), TensorData::scalar(1), BinaryOp::Add, {0}, {}},
      {"Eq [3] vs [1,3]", iota({3}), iota({1, 3}), BinaryOp::Eq, {1, 3}, {1, 1, 1}},
      {"Ne NaN NaN", TensorData::from_vec_1d(1, nan1), TensorData::from_vec_1d(1, nan1), BinaryOp::Ne, {1}, {1}},
      {"Eq NaN", TensorData::from_vec_1d(1, nan1), TensorData::from_vec_1d(1, nan1), BinaryOp::Eq, {1}, {0}},
      {"Ge NaN", TensorData::from_vec_1d(1, nan1), TensorData::from_vec_1d(1, one), BinaryOp::Ge, {1}, {0}},
      {"Lt", iota({3}), TensorData::full(std::vector<std::uint64_t>{3}, 1.0), BinaryOp::Lt, {3}, {1, 0, 0}},
      {"Gt rank 6", iota({1, 1, 1, 1, 1, 2}), iota({1, 1, 1, 1, 1, 2}, -1), BinaryOp::Gt, {1, 1, 1, 1, 1, 2}, {1, 1}},
      {"transposed operand", iota({2, 3}).reshape({3, 2}), TensorData(Layout({3, 2}, {1, 3}, 0), iota({6}).storage),
       BinaryOp::Add, {3, 2}, {0, 4, 3, 7, 6, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TensorData r = orlix_ops::broadcast_binary(c.a, c.b, c.op);
    EXPECT_EQ(orlix::format_list(r.shape()), orlix::format_list(c.shape));
    EXPECT_EQ(r.offset(), 0u);
    std::vector<double> got = values(r);
    ASSERT_EQ(got.size(), c.expect.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.expect[i]) << i;
  }
  const double z[] = {0.0};
  EXPECT_TRUE(std::isnan(values(orlix_ops::broadcast_binary(TensorData::from_vec_1d(1, z), TensorData::from_vec_1d(1, z), BinaryOp::Div))[0]));
}

TEST(BroadcastBinary, Failures) {
  struct Case {
    const char* name;
    TensorData a, b;
    BinaryOp op;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"[2] vs [3]", iota({2}), iota({3}), BinaryOp::Add, "Incompatible shapes for broadcasting"},
      {"[0] vs [2]", iota({0}), iota({2}), BinaryOp::Add, "Incompatible shapes for broadcasting"},
      {"7 axes", iota({1, 1, 1, 1, 1, 1, 1}), iota({1}), BinaryOp::Add, "Incompatible shapes for broadcasting"},
      {"rank 0", TensorData::zeros({}), TensorData::zeros({}), BinaryOp::Add,
       "orlix-zuna elementwise_binary failed: StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, "
       "got 0\" }"},
      {"Eq stretches nothing", iota({3}), iota({1}), BinaryOp::Eq,
       "orlix-zuna elementwise_binary failed: ShapeMismatch { lhs: [3], rhs: [1] }"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_text([&] { (void)orlix_ops::broadcast_binary(c.a, c.b, c.op); }), c.text) << c.name;
}

TEST(AddInplace, BroadcastsOtherIntoTargetOnly) {
  TensorData t = iota({2, 3});
  orlix_ops::add_inplace(t, iota({3}, 10));
  EXPECT_EQ(values(t), (std::vector<double>{10, 12, 14, 13, 15, 17}));

  TensorData small = iota({3});
  EXPECT_EQ(failure_text([&] { orlix_ops::add_inplace(small, iota({2})); }), "Incompatible shapes for in-place operation");
  EXPECT_EQ(failure_text([&] { orlix_ops::add_inplace(small, iota({1, 3})); }),
            "assertion `left == right` failed: In-place operation cannot expand the shape of the target tensor\n"
            "  left: [1, 3]\n right: [3]");
  EXPECT_EQ(values(small), (std::vector<double>{0, 1, 2}));  // failures write nothing

  TensorData view = iota({3}).broadcast_to({2, 3});
  EXPECT_EQ(failure_text([&] { orlix_ops::add_inplace(view, iota({2, 3})); }),
            "orlix-zuna elementwise_binary failed: StorageError { reason: \"binary output layout must not contain "
            "zero-stride aliasing\" }");
}

TEST(AddInplace, SharedBuffersAreCopiedFirst) {
  TensorData x = iota({3}, 1);
  TensorData y = x;  // shares x's buffer
  orlix_ops::add_inplace(x, y);
  EXPECT_EQ(values(x), (std::vector<double>{2, 4, 6}));
  EXPECT_EQ(values(y), (std::vector<double>{1, 2, 3}));

  // Accumulating into a slice of a larger buffer touches that slice only.
  TensorData big = TensorData::zeros({4, 2});
  const orlix::AxisRange rows[] = {{1, 3}, {0, 2}};
  TensorData slice(big.layout.slice_ranges(rows), big.storage);
  big = TensorData();  // the slice is now the only holder: written in place
  orlix_ops::add_inplace(slice, TensorData::ones({2, 2}));
  TensorData whole(Layout::contiguous({4, 2}), slice.storage);
  EXPECT_EQ(values(whole), (std::vector<double>{0, 0, 1, 1, 1, 1, 0, 0}));

  TensorData m = iota({2}, 1);
  orlix_ops::sub_inplace(m, iota({2}, 1));
  orlix_ops::mul_inplace(m, iota({2}, 5));
  EXPECT_EQ(values(m), (std::vector<double>{0, 0}));
  TensorData d = iota({2}, 2);
  orlix_ops::div_inplace(d, TensorData::full(std::vector<std::uint64_t>{1}, 2.0));
  EXPECT_EQ(values(d), (std::vector<double>{1, 1.5}));
}

TEST(SumAxisKeepdim, ShapesAndValues) {
  TensorData t = iota({2, 3});
  TensorData rows = orlix_ops::sum_axis_keepdim(t, 1);
  EXPECT_TRUE((rows.shape() == ShapeVec{2, 1}));
  EXPECT_EQ(values(rows), (std::vector<double>{3, 12}));
  TensorData cols = orlix_ops::sum_axis_keepdim(t, 0);
  EXPECT_TRUE((cols.shape() == ShapeVec{1, 3}));
  EXPECT_EQ(values(cols), (std::vector<double>{3, 5, 7}));
  // A transposed view reduces through its strides.
  TensorData tr(Layout({3, 2}, {1, 3}, 0), t.storage);
  EXPECT_EQ(values(orlix_ops::sum_axis_keepdim(tr, 1)), (std::vector<double>{3, 5, 7}));
  EXPECT_EQ(values(orlix_ops::sum_axis_keepdim(iota({2, 0}), 1)), (std::vector<double>{0, 0}));
  const double four[] = {1, 2, 3, 4};
  EXPECT_EQ(values(orlix_ops::mean_axis_keepdim(TensorData::from_vec_1d(4, four), 0)), (std::vector<double>{2.5}));
  EXPECT_EQ(values(orlix_ops::max_axis_keepdim(t, 1)), (std::vector<double>{2, 5}));
  EXPECT_EQ(values(orlix_ops::min_axis_keepdim(t, 0)), (std::vector<double>{0, 1, 2}));

  EXPECT_EQ(failure_text([&] { (void)orlix_ops::sum_axis_keepdim(t, 2); }), "sum_axis: axis 2 out of bounds");
  EXPECT_EQ(failure_text([&] { (void)orlix_ops::mean_axis_keepdim(iota({2, 0}), 1); }),
            "orlix-zuna reduce failed: StorageError { reason: \"axis 1 has zero length for non-empty reduction\" }");
  EXPECT_EQ(failure_text([&] { (void)orlix_ops::sum_axis_keepdim(iota({1, 1, 1, 1, 1, 1, 2}), 0); }),
            "orlix-zuna reduce failed: StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 7\" }");
  TensorData wrong = TensorData::zeros({2, 2});
  EXPECT_EQ(failure_text([&] {
              orlix_ops::reduce_axis(orlix_ops::ReduceOp::Sum, t.storage.as_f64(), t.layout, 1, wrong.storage, wrong.layout);
            }),
            "orlix-zuna reduce failed: ShapeMismatch { lhs: [2, 1], rhs: [2, 2] }");
}

}  // namespace
