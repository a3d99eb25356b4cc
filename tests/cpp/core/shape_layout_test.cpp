#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/layout.hpp"
#include "core/shape_vec.hpp"
#include "failure_capture.hpp"

namespace {

using orlix::AxisRange;
using orlix::Layout;
using orlix::ShapeVec;

TEST(ShapeVec, StaysInlineUpToFourEntriesAndMovesToTheHeapAtTheFifth) {
  ShapeVec v;
  for (std::uint64_t i = 0; i < 4; ++i) v.push_back(i * 10);
  EXPECT_TRUE(v.is_inline());
  v.push_back(40);
  EXPECT_FALSE(v.is_inline());
  ASSERT_EQ(v.size(), 5u);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(v[i], i * 10);

  // Copies are deep: changing the copy leaves the original alone, inline or not.
  ShapeVec copy = v;
  copy[0] = 99;
  EXPECT_EQ(v[0], 0u);
  EXPECT_FALSE(copy == v);
  copy[0] = 0;
  EXPECT_TRUE(copy == v);

  ShapeVec small{1, 2};
  ShapeVec moved = std::move(small);
  EXPECT_TRUE((moved == ShapeVec{1, 2}));
  EXPECT_FALSE((ShapeVec{1, 2} == ShapeVec{1, 2, 3}));
  EXPECT_TRUE((ShapeVec{} == ShapeVec{}));
}

TEST(ShapeVec, InsertAndEraseKeepOrderAcrossTheInlineBoundary) {
  ShapeVec v{1, 2, 3, 4};
  v.insert(0, 0);
  v.insert(5, 5);
  EXPECT_TRUE((v == ShapeVec{0, 1, 2, 3, 4, 5}));
  v.erase(0);
  v.erase(4);
  EXPECT_TRUE((v == ShapeVec{1, 2, 3, 4}));
  EXPECT_EQ(orlix::format_list(v), "[1, 2, 3, 4]");
  EXPECT_EQ(orlix::format_list(ShapeVec{}), "[]");
}

TEST(ShapeVec, UnrepresentableCapacityIsCapacityOverflow) {
  ShapeVec v;
  EXPECT_EQ(failure_text([&] { v.reserve(std::size_t{1} << 61); }), "capacity overflow");
  EXPECT_TRUE(v.empty());
}

struct ContiguousCase {
  ShapeVec shape;
  ShapeVec strides;
};

TEST(Layout, ContiguousStridesTable) {
  const std::vector<ContiguousCase> cases = {
      {{}, {}},
      {{5}, {1}},
      {{2, 3, 4}, {12, 4, 1}},
      {{3, 0}, {0, 1}},
      {{0, 3}, {3, 1}},
      {{2, 1, 3, 1, 2, 2}, {12, 12, 4, 4, 2, 1}},
  };
  for (const auto& c : cases) {
    Layout l = Layout::contiguous(c.shape);
    EXPECT_TRUE(l.shape == c.shape);
    EXPECT_EQ(orlix::format_list(l.strides), orlix::format_list(c.strides)) << orlix::format_list(c.shape);
    EXPECT_EQ(l.offset, 0u);
    EXPECT_TRUE(l.is_dense_row_major()) << orlix::format_list(c.shape);
  }
}

struct DenseCase {
  ShapeVec shape;
  ShapeVec strides;
  bool dense;
};

TEST(Layout, DenseRowMajorTestSkipsOnlyExtentsBelowTwo) {
  const std::vector<DenseCase> cases = {
      {{1, 4}, {99, 1}, true},
      {{4, 1}, {1, 7}, true},
      {{3, 2}, {1, 3}, false},   // transposed
      {{2, 3}, {0, 1}, false},   // broadcast axis
      {{3, 0}, {0, 1}, true},
      {{3, 0}, {1, 1}, false},   // the zero extent makes the expected stride of axis 0 zero
      {{}, {}, true},
      {{2, 3}, {4, 1}, false},   // padded rows
  };
  for (const auto& c : cases) {
    Layout l(c.shape, c.strides, 0);
    EXPECT_EQ(l.is_dense_row_major(), c.dense) << orlix::format_list(c.shape) << orlix::format_list(c.strides);
  }
}

TEST(Layout, SliceRangesMovesOffsetAndKeepsStrides) {
  Layout base = Layout::contiguous({4, 5});
  const AxisRange r1[] = {{1, 3}, {2, 5}};
  Layout s = base.slice_ranges(r1);
  EXPECT_TRUE((s.shape == ShapeVec{2, 3}));
  EXPECT_TRUE((s.strides == ShapeVec{5, 1}));
  EXPECT_EQ(s.offset, 7u);

  const AxisRange r2[] = {{2, 2}, {5, 5}};
  Layout e = base.slice_ranges(r2);
  EXPECT_TRUE((e.shape == ShapeVec{0, 0}));
  EXPECT_EQ(e.offset, 2u * 5 + 5);

  Layout scalar;
  EXPECT_EQ(scalar.slice_ranges({}).offset, 0u);
}

TEST(Layout, SliceRangesFailures) {
  Layout base = Layout::contiguous({4, 5});
  struct Case {
    std::vector<AxisRange> ranges;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{{0, 4}, {1, 6}}, "slice [1..6) out of dim 1=5"},
      {{{3, 2}, {0, 5}}, "slice [3..2) out of dim 0=4"},
      // The first bad axis is the one reported.
      {{{0, 9}, {7, 6}}, "slice [0..9) out of dim 0=4"},
      {{{0, 1}, {0, 1}, {0, 1}}, "assertion `left == right` failed: ranges.len() != ndim\n  left: 3\n right: 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text([&] { (void)base.slice_ranges(c.ranges); }), c.text);
}

}  // namespace
