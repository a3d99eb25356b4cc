#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backend_views.hpp"
#include "failure_capture.hpp"
#include "ops/shape_ops.hpp"
#include "simd/isa.hpp"
#include "tensor_values.hpp"

namespace {

using namespace backend_test;
using u64 = std::uint64_t;
const double kNan = std::numeric_limits<double>::quiet_NaN();

using orlix_test::eqf;

// ---- split ---------------------------------------------------------------------------------------------------

TEST(Split, PiecesOnDenseAndViews) {
  const auto v = [] {
    std::vector<double> x(20);
    for (int i = 0; i < 20; ++i) x[i] = i;
    return x;
  }();
  for (const auto& in : variants({2, 10}, v)) {
    SCOPED_TRACE(in.name);
    const auto pieces = orlix_ops::split(in.t, 3, 1);
    ASSERT_EQ(pieces.size(), 4u);
    const std::vector<u64> widths = {3, 3, 3, 1};
    u64 start = 0;
    for (std::size_t p = 0; p < 4; ++p) {
      EXPECT_EQ(shape_of(pieces[p]), (std::vector<u64>{2, widths[p]}));
      std::vector<double> want;
      for (u64 r = 0; r < 2; ++r)
        for (u64 c = start; c < start + widths[p]; ++c) want.push_back(v[r * 10 + c]);
      EXPECT_EQ(values(pieces[p]), want);
      start += widths[p];
    }
    const auto whole = orlix_ops::split(in.t, 10, 1);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(values(whole[0]), v);
    EXPECT_FALSE(whole[0].storage.shares_buffer_with(in.t.storage));
    EXPECT_EQ(orlix_ops::split(in.t, 1, 0).size(), 2u);
  }
  EXPECT_TRUE(orlix_ops::split(iota({3, 0}), 2, 1).empty());
}

TEST(Split, Failures) {
  EXPECT_EQ(failure_text([] { orlix_ops::split(iota({2, 3}), 1, 2); }), "split: dim 2 out of range for 2D tensor");
  // A chunk size of 0 would divide by zero.
  EXPECT_EQ(failure_text([] { orlix_ops::split(iota({2, 3}), 0, 1); }), "attempt to divide by zero");
  EXPECT_EQ(failure_text([] { orlix_ops::split(iota({1, 1, 1, 1, 1, 1, 2}), 1, 6); }),
            "orlix-zuna split failed: StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 7\" }");
}

// ---- masked fill ---------------------------------------------------------------------------------------------

TEST(MaskedFill, MaskValuesAndViews) {
  const std::vector<double> in = {10, 11, 12, 13, 14, 15};
  const std::vector<double> mask = {1.0, -3.0, 0.0, -0.0, kNan, 0.0};
  for (const auto& a : variants({2, 3}, in))
    for (const auto& m : variants({2, 3}, mask)) {
      SCOPED_TRACE(a.name + " / " + m.name);
      EXPECT_EQ(values(orlix_ops::masked_fill(a.t, m.t, 7.5)), (std::vector<double>{7.5, 7.5, 12, 13, 7.5, 15}));
      const auto nan_fill = values(orlix_ops::masked_fill(a.t, m.t, kNan));
      EXPECT_TRUE(std::isnan(nan_fill[0]) && std::isnan(nan_fill[4]));
      EXPECT_EQ(nan_fill[2], 12);
    }
  EXPECT_EQ(values(orlix_ops::masked_fill(TensorData::full(std::vector<u64>{}, 2.0),
                                          TensorData::full(std::vector<u64>{}, 1.0), 5.0)),
            (std::vector<double>{5.0}));
  const TensorData empty = orlix_ops::masked_fill(iota({2, 0}), iota({2, 0}), 1.0);
  EXPECT_EQ(shape_of(empty), (std::vector<u64>{2, 0}));
  EXPECT_EQ(failure_text([] { orlix_ops::masked_fill(iota({2, 3}), iota({3, 2}), 0.0); }),
            eqf("masked_fill: input and mask shape mismatch: [2, 3] vs [3, 2]", "[2, 3]", "[3, 2]"));
}

// ---- index_select --------------------------------------------------------------------------------------------

TEST(IndexSelect, ValuesAxesAndViews) {
  std::vector<double> v(24);
  for (int i = 0; i < 24; ++i) v[i] = i * 1.5;
  const std::vector<double> idx = {2.7, 0.0, 1.0, -0.0, 2.0};
  for (u64 dim = 0; dim < 3; ++dim) {
    const ShapeVec shape{3, 3, 3 - 0};
    std::vector<double> w(27);
    for (int i = 0; i < 27; ++i) w[i] = i * 1.5;
    for (const auto& in : variants(shape, w))
      for (const auto& ix : variants({5}, idx)) {
        SCOPED_TRACE(in.name + " / " + ix.name + " dim " + std::to_string(dim));
        const TensorData r = orlix_ops::index_select(in.t, dim, ix.t);
        std::vector<u64> want_shape = {3, 3, 3};
        want_shape[dim] = 5;
        EXPECT_EQ(shape_of(r), want_shape);
        const u64 pick[] = {2, 0, 1, 0, 2};
        std::vector<double> want;
        for (u64 a = 0; a < want_shape[0]; ++a)
          for (u64 b = 0; b < want_shape[1]; ++b)
            for (u64 c = 0; c < want_shape[2]; ++c) {
              u64 co[3] = {a, b, c};
              co[dim] = pick[co[dim]];
              want.push_back(w[co[0] * 9 + co[1] * 3 + co[2]]);
            }
        EXPECT_EQ(values(r), want);
      }
  }
}

TEST(IndexSelect, IdentityShortcutEmptyIndexAndFailures) {
  const TensorData t = iota({2, 3});
  const TensorData same = orlix_ops::index_select(t, 1, dense({3}, {0, 1.5, 2}));
  EXPECT_TRUE(same.storage.shares_buffer_with(t.storage));
  const TensorData transposed(orlix::Layout({3, 2}, {1, 3}, 0), t.storage);
  const TensorData copy = orlix_ops::index_select(transposed, 0, dense({3}, {0, 1, 2}));
  EXPECT_FALSE(copy.storage.shares_buffer_with(t.storage));
  EXPECT_EQ(values(copy), (std::vector<double>{0, 3, 1, 4, 2, 5}));

  const TensorData none = orlix_ops::index_select(t, 1, iota({0}));
  EXPECT_EQ(shape_of(none), (std::vector<u64>{2, 0}));
  // No element in the output: index values are not looked at.
  EXPECT_EQ(shape_of(orlix_ops::index_select(iota({0, 3}), 1, dense({2}, {9, kNan}))), (std::vector<u64>{0, 2}));

  EXPECT_EQ(failure_text([&] { orlix_ops::index_select(t, 2, iota({1})); }),
            "index_select: dim 2 out of range for 2-D tensor");
  EXPECT_EQ(failure_text([&] { orlix_ops::index_select(t, 1, iota({1, 1})); }),
            eqf("index_select: index must be 1-D, got 2-D", "2", "1"));
  EXPECT_EQ(failure_text([&] { orlix_ops::index_select(t, 1, dense({2}, {1, 3})); }),
            "index_select: index value 3 out of bounds for dim 1 size 3");
  // Negative and NaN positions are refused, not read as position 0.
  EXPECT_EQ(failure_text([&] { orlix_ops::index_select(t, 1, dense({1}, {-1.0})); }),
            "index_select: index value -1.0 is negative or NaN");
  EXPECT_EQ(failure_text([&] { orlix_ops::index_select(t, 0, dense({2}, {0, -0.5})); }),
            "index_select: index value -0.5 is negative or NaN");
  EXPECT_EQ(failure_text([&] { orlix_ops::index_select(t, 0, dense({1}, {kNan})); }),
            "index_select: index value NaN is negative or NaN");
  EXPECT_EQ(failure_text([&] { orlix_ops::index_select(t, 0, dense({1}, {1e30})); }),
            "index_select: index value 18446744073709551615 out of bounds for dim 0 size 2");
}

// ---- gather and scatter_add ----------------------------------------------------------------------------------

TEST(Gather, ValuesShortcutAndFailures) {
  const std::vector<double> in = {0, 1, 2, 10, 11, 12};
  const std::vector<double> idx = {2, 0, 1, 1, 0.9, 0, 2, 2, 1, 0};
  for (const auto& a : variants({2, 3}, in))
    for (const auto& ix : variants({2, 5}, idx)) {
      SCOPED_TRACE(a.name + " / " + ix.name);
      const TensorData r = orlix_ops::gather(a.t, 1, ix.t);
      EXPECT_EQ(shape_of(r), (std::vector<u64>{2, 5}));
      EXPECT_EQ(values(r), (std::vector<double>{2, 0, 1, 1, 0, 10, 12, 12, 11, 10}));
    }
  const TensorData g0 = orlix_ops::gather(dense({2, 3}, in), 0, dense({1, 3}, {1, 0, 1}));
  EXPECT_EQ(values(g0), (std::vector<double>{10, 1, 12}));

  const TensorData t = dense({2, 3}, in);
  const TensorData grid = orlix_ops::gather(t, 1, dense({2, 3}, {0, 1, 2, 0, 1, 2}));
  EXPECT_TRUE(grid.storage.shares_buffer_with(t.storage));
  EXPECT_TRUE(orlix_ops::gather(t, 0, dense({2, 3}, {0, 0, 0, 1, 1, 1})).storage.shares_buffer_with(t.storage));

  EXPECT_EQ(failure_text([&] { orlix_ops::gather(t, 1, iota({6})); }),
            eqf("gather: input and index must have the same ndim", "2", "1"));
  EXPECT_EQ(failure_text([&] { orlix_ops::gather(t, 2, iota({2, 3})); }), "gather: dim 2 out of range for 2-D tensor");
  EXPECT_EQ(failure_text([&] { orlix_ops::gather(t, 1, iota({3, 2})); }),
            eqf("gather: shape mismatch at dim 0: input=2 index=3", "2", "3"));
  EXPECT_EQ(failure_text([&] { orlix_ops::gather(t, 1, dense({2, 1}, {0, 3})); }),
            "gather: index 3 out of bounds for dim 1 size 3");
  EXPECT_EQ(failure_text([&] { orlix_ops::gather(t, 1, dense({2, 1}, {0, -2})); }),
            "gather: index -2.0 is negative or NaN");
}

// Outputs large enough for the selection pass to be split over the workers: every element as the element-by-
// element rule gives it, on every instruction set, and of several bad index values in different work items the
// first in output order is the one reported.
TEST(Gather, LargeOutputsMatchTheElementRuleAndReportTheFirstBadValue) {
  struct Case {
    std::vector<u64> in_shape, idx_shape;
    u64 dim;
  };
  const Case cases[] = {
      {{3, 257}, {3, 40000}, 1},       // along the last axis, lines longer than a work item
      {{300, 7}, {300, 300}, 1},       // many short lines
      {{50, 3}, {50000, 3}, 0},        // along the first axis, three elements after it
      {{4, 11, 5}, {4, 3000, 5}, 1},   // a middle axis
      {{1, 70000}, {1, 70000}, 1},     // one line
  };
  for (const Case& c : cases) {
    const TensorData src = iota(ShapeVec(c.in_shape), 0.5, 1.0);
    const std::vector<double> in = values(src);
    u64 total = 1, inner = 1;
    for (u64 e : c.idx_shape) total *= e;
    for (std::size_t j = c.dim + 1; j < c.idx_shape.size(); ++j) inner *= c.idx_shape[j];
    const u64 extent = c.in_shape[c.dim], line = c.idx_shape[c.dim] * inner;
    std::vector<double> idx(total), want(total);
    for (u64 p = 0; p < total; ++p) {
      idx[p] = static_cast<double>((p * 7919 + 13) % extent) + 0.5 * static_cast<double>(p % 2);
      want[p] = in[(p / line) * extent * inner + static_cast<u64>(idx[p]) * inner + p % inner];
    }
    for (tavrel::Isa isa : tavrel::runnable_isas()) {
      tavrel::ScopedIsa forced(isa);
      SCOPED_TRACE(std::string(tavrel::isa_name(isa)) + " total " + std::to_string(total));
      EXPECT_EQ(values(orlix_ops::gather(src, c.dim, dense(ShapeVec(c.idx_shape), idx))), want);
      // Bad values late in the output, and an earlier one in another work item: the earlier one is reported.
      for (u64 first : {u64{0}, u64{16384}, total / 2 + 1, total - 1}) {
        std::vector<double> bad = idx;
        bad[total - 1] = -1.0;
        bad[first] = static_cast<double>(extent);
        const std::string text = "gather: index " + std::to_string(extent) + " out of bounds for dim " +
                                 std::to_string(c.dim) + " size " + std::to_string(extent);
        EXPECT_EQ(failure_text([&] { orlix_ops::gather(src, c.dim, dense(ShapeVec(c.idx_shape), bad)); }), text)
            << "first bad at " << first;
        bad[first] = kNan;
        EXPECT_EQ(failure_text([&] { orlix_ops::gather(src, c.dim, dense(ShapeVec(c.idx_shape), bad)); }),
                  "gather: index NaN is negative or NaN")
            << "first bad at " << first;
      }
    }
  }
}

TEST(IndexSelect, LargeIndexMatchesTheElementRuleAndReportsTheFirstBadValue) {
  const u64 n = 100000, extent = 1000;
  const TensorData src = iota(ShapeVec{extent}, 0.25, 1.0);
  std::vector<double> idx(n), want(n);
  for (u64 c = 0; c < n; ++c) {
    idx[c] = static_cast<double>((c * 7919 + 13) % extent) + 0.75;
    want[c] = 0.25 + static_cast<double>(static_cast<u64>(idx[c]));
  }
  for (tavrel::Isa isa : tavrel::runnable_isas()) {
    tavrel::ScopedIsa forced(isa);
    SCOPED_TRACE(tavrel::isa_name(isa));
    EXPECT_EQ(values(orlix_ops::index_select(src, 0, dense(ShapeVec{n}, idx))), want);
    for (u64 first : {u64{0}, u64{16384}, n / 2 + 1, n - 1}) {
      std::vector<double> bad = idx;
      bad[n - 1] = -3.0;
      bad[first] = 1000.5;
      EXPECT_EQ(failure_text([&] { orlix_ops::index_select(src, 0, dense(ShapeVec{n}, bad)); }),
                "index_select: index value 1000 out of bounds for dim 0 size 1000")
          << "first bad at " << first;
    }
  }
}

TEST(ScatterAdd, AccumulatesInIndexOrder) {
  const std::vector<double> src = {1, 2, 4, 8, 16, 32};
  for (const auto& base : variants({2, 3}, {100, 200, 300, 400, 500, 600}))
    for (const auto& s : variants({2, 3}, src)) {
      SCOPED_TRACE(base.name + " / " + s.name);
      // Repeated positions add up.
      const TensorData r = orlix_ops::scatter_add(base.t, 1, dense({2, 3}, {0, 0, 2, 1, 1, 1}), s.t);
      EXPECT_EQ(values(r), (std::vector<double>{103, 200, 304, 400, 556, 600}));
    }
  // An index smaller than the input on the other axes addresses the input's own coordinates.
  const TensorData r = orlix_ops::scatter_add(TensorData::zeros({3, 4}), 0, dense({2, 2}, {2, 1, 0, 2}),
                                              dense({2, 2}, {1, 2, 3, 4}));
  EXPECT_EQ(values(r), (std::vector<double>{3, 0, 0, 0, 0, 2, 0, 0, 1, 4, 0, 0}));

  // A NaN in src ends the zero scan; the general path adds it.
  const auto nanned = values(orlix_ops::scatter_add(iota({3}), 0, dense({2}, {1, 1}), dense({2}, {0, kNan})));
  EXPECT_TRUE(std::isnan(nanned[1]));
  EXPECT_EQ(nanned[0], 0);
}

TEST(ScatterAdd, ZeroShortcutAndFailures) {
  const TensorData t = iota({2, 3});
  // All-zero src: the input comes back, even with out-of-range index values.
  const TensorData same = orlix_ops::scatter_add(t, 1, dense({2, 1}, {7, -1}), TensorData::zeros({2, 1}));
  EXPECT_TRUE(same.storage.shares_buffer_with(t.storage));
  struct Case {
    TensorData index, src;
    u64 dim;
    std::string text;
  };
  const std::vector<Case> cases = {
      {iota({6}), iota({2, 3}), 1, eqf("scatter_add: input/index ndim mismatch", "2", "1")},
      {iota({2, 3}), iota({6}), 1, eqf("scatter_add: input/src ndim mismatch", "2", "1")},
      {iota({2, 3}), iota({3, 2}), 1, eqf("scatter_add: index and src shapes must match", "[2, 3]", "[3, 2]")},
      {iota({2, 3}), iota({2, 3}), 2, "scatter_add: dim 2 out of range for 2-D tensor"},
      // Extents beyond the input's on the other axes would write into the neighbouring row.
      {TensorData::zeros({2, 4}), TensorData::ones({2, 4}), 0, "scatter_add: index size 4 exceeds input size 3 at dim 1"},
      {TensorData::zeros({3, 1}), TensorData::ones({3, 1}), 1, "scatter_add: index size 3 exceeds input size 2 at dim 0"},
      {dense({1, 1}, {3}), TensorData::ones({1, 1}), 1, "scatter_add: index 3 out of bounds for dim 1 size 3"},
      {dense({1, 1}, {kNan}), TensorData::ones({1, 1}), 1, "scatter_add: index NaN is negative or NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure_text([&] { orlix_ops::scatter_add(t, c.dim, c.index, c.src); }), c.text);
  }
  // A larger extent along `dim` itself is fine: its values are checked one by one.
  EXPECT_EQ(values(orlix_ops::scatter_add(TensorData::zeros({1, 2}), 1, dense({1, 3}, {1, 1, 0}), iota({1, 3}, 1))),
            (std::vector<double>{3, 3}));
}

// ---- index_put -----------------------------------------------------------------------------------------------

TEST(IndexPut, RowsReplacedOrAccumulated) {
  const std::vector<double> base = {1, 2, 3, 4, 5, 6, 7, 8};
  const TensorData rows = dense({2, 2}, {10, 20, 30, 40});
  for (const auto& in : variants({4, 2}, base)) {
    SCOPED_TRACE(in.name);
    EXPECT_EQ(values(orlix_ops::index_put(in.t, dense({2}, {1, 1}), rows, false)),
              (std::vector<double>{1, 2, 30, 40, 5, 6, 7, 8}));
    EXPECT_EQ(values(orlix_ops::index_put(in.t, dense({2}, {1, 1}), rows, true)),
              (std::vector<double>{1, 2, 43, 64, 5, 6, 7, 8}));
    EXPECT_EQ(values(in.t), base);
  }
  // A transposed view is written by the rows of its logical shape.
  const TensorData t(orlix::Layout({2, 3}, {1, 2}, 0), iota({6}).storage);
  EXPECT_EQ(values(orlix_ops::index_put(t, dense({1}, {1}), dense({3}, {-1, -2, -3}), false)),
            (std::vector<double>{0, 2, 4, -1, -2, -3}));
  EXPECT_EQ(values(orlix_ops::index_put(iota({3}), dense({2}, {2, 0}), dense({2}, {9, 8}), false)),
            (std::vector<double>{8, 1, 9}));
}

TEST(IndexPut, Failures) {
  EXPECT_EQ(failure_text([] { orlix_ops::index_put(iota({4, 2}), iota({1, 1}), iota({2}), false); }),
            eqf("index_put: indices must be 1-D, got 2-D", "2", "1"));
  EXPECT_EQ(failure_text([] { orlix_ops::index_put(TensorData::zeros({}), iota({1}), iota({1}), false); }),
            "index_put: input must be at least 1-D");
  EXPECT_EQ(failure_text([] { orlix_ops::index_put(iota({4, 2}), iota({3}), iota({5}), false); }),
            eqf("index_put: values.numel()=5 must equal len(indices)*row_size=3*2", "5", "6"));
  EXPECT_EQ(failure_text([] { orlix_ops::index_put(iota({4, 2}), dense({1}, {4}), iota({2}), false); }),
            "index_put: index 4 out of range for dim 0 size 4");
  EXPECT_EQ(failure_text([] { orlix_ops::index_put(iota({4, 2}), dense({1}, {-1}), iota({2}), true); }),
            "index_put: index -1.0 is negative or NaN");
  // Rows of no element count as one element: the first write lies past the empty buffer.
  EXPECT_EQ(failure_text([] { orlix_ops::index_put(iota({4, 0}), dense({1}, {2}), iota({1}), false); }),
            "index out of bounds: the len is 0 but the index is 2");
}

}  // namespace
