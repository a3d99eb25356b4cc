// Pad, slice selections, split, stack and concatenate: worked examples, texts and strided inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "strided/kernels/structure/slice_selection.hpp"
#include "strided/kernels/structure/structure.hpp"

namespace {

using namespace zuna;
using orlix::Layout;
using orlix::ShapeVec;
using u64 = std::uint64_t;
using Vec = std::vector<double>;

Vec to_vec(const Buffer<double>& b) { return Vec(b.begin(), b.end()); }
Layout dense(std::initializer_list<u64> s) { return Layout::contiguous(ShapeVec(s)); }

// --- pad -----------------------------------------------------------------------------------------------------------

TEST(Pad, WorkedExamples) {
  std::vector<PadPair> p1 = {{2, 1}};
  auto r = pad(dense({3}), Vec{1, 2, 3}, p1, 9.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_vec(*r), (Vec{9, 9, 1, 2, 3, 9}));
  std::vector<PadPair> p2 = {{1, 0}, {0, 2}};
  r = pad(dense({2, 2}), Vec{1, 2, 3, 4}, p2, 0.0);
  EXPECT_EQ(to_vec(*r), (Vec{0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0}));
  // A transposed input pads like its contiguous copy [[1, 3], [2, 4]].
  r = pad(Layout(ShapeVec{2, 2}, ShapeVec{1, 2}, 0), Vec{1, 2, 3, 4}, p2, 0.0);
  EXPECT_EQ(to_vec(*r), (Vec{0, 0, 0, 0, 1, 3, 0, 0, 2, 4, 0, 0}));
  std::vector<PadPair> p3 = {{1, 1}, {0, 0}};
  r = pad(dense({0, 3}), Vec{}, p3, 5.0);
  EXPECT_EQ(to_vec(*r), Vec(6, 5.0));
  std::vector<PadPair> p0 = {{0, 0}, {0, 0}};
  r = pad(dense({0, 3}), Vec{}, p0, 5.0);
  EXPECT_TRUE(r->empty());
}

TEST(Pad, FillValuesKeepTheirBits) {
  std::vector<PadPair> p = {{1, 1}};
  auto neg = pad(dense({1}), Vec{7}, p, -0.0);
  EXPECT_TRUE(std::signbit((*neg)[0]) && std::signbit((*neg)[2]));
  auto pos = pad(dense({1}), Vec{7}, p, 0.0);
  EXPECT_FALSE(std::signbit((*pos)[0]));
  auto nan = pad(dense({1}), Vec{7}, p, std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan((*nan)[0]) && (*nan)[1] == 7.0);
}

TEST(Pad, Errors) {
  auto r = pad(dense({1, 1, 1, 1, 1, 1, 1}), Vec{1}, std::vector<PadPair>(7), 0.0);
  EXPECT_EQ(r.error().reason(), "orlix-zuna dispatch supports rank 1..=6, got 7");
  r = pad(dense({1, 1, 1}), Vec{1}, std::vector<PadPair>(2), 0.0);
  EXPECT_EQ(r.error(), ZunaError::shape_mismatch({3}, {2}));
  std::vector<PadPair> big = {{u64{1} << 63, 0}};
  r = pad(dense({3}), Vec{1, 2, 3}, big, 0.0);
  EXPECT_EQ(r.error(), ZunaError::overflow("C-contiguous dimension conversion"));
  std::vector<PadPair> square = {{(u64{1} << 32) - 2, 0}, {(u64{1} << 32) - 2, 0}};
  r = pad(dense({2, 2}), Vec{1, 2, 3, 4}, square, 0.0);
  EXPECT_EQ(r.error(), ZunaError::overflow("C-contiguous stride multiplication"));
  // Sums that pass 2^64 - 1 are refused before anything is sized, on empty axes too.
  std::vector<PadPair> wrap = {{~u64{0}, 5}};
  r = pad(dense({3}), Vec{1, 2, 3}, wrap, 0.0);
  EXPECT_EQ(r.error(), ZunaError::overflow("C-contiguous dimension conversion"));
  std::vector<PadPair> wrap2 = {{0, 0}, {~u64{0}, 1}};
  r = pad(dense({0, 0}), Vec{}, wrap2, 0.0);
  EXPECT_EQ(r.error(), ZunaError::overflow("C-contiguous dimension conversion"));
}

// --- slice selections ------------------------------------------------------------------------------------------------

TEST(SliceSpecs, TextForm) {
  std::vector<SliceSpec> s = {SliceAll{}, SliceRange{0, 2, 1}, SliceIndex{-1}, SliceNewAxis{}, SliceEllipsis{},
                              SliceRange{std::nullopt, -3, -2}};
  EXPECT_EQ(slice_spec_text(s),
            "[All, Range { start: Some(0), end: Some(2), step: 1 }, Index(-1), NewAxis, Ellipsis, Range { start: None, "
            "end: Some(-3), step: -2 }]");
}

TEST(SliceSpecs, ResolveRangesAndIndices) {
  struct Case { std::optional<std::int64_t> s, e; std::int64_t step; u64 len; ResolvedRange want; };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 2, 5, {0, 3, 2}},  {std::nullopt, std::nullopt, -1, 5, {4, 5, -1}},
      {std::nullopt, std::nullopt, -2, 5, {4, 3, -2}}, {-2, std::nullopt, 1, 5, {3, 2, 1}},
      {10, std::nullopt, 1, 5, {5, 0, 1}},            {std::nullopt, std::nullopt, -1, 0, {-1, 0, -1}},
      {-10, std::nullopt, -1, 5, {-1, 0, -1}},         {3, 1, 1, 5, {3, 0, 1}}};
  for (const Case& c : cases) {
    auto r = resolve_slice_range(c.s, c.e, c.step, c.len);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(resolve_slice_range(0, 1, 0, 5).error(), ZunaError::incompatible_slice(0, 5, {5}));
  EXPECT_EQ(resolve_slice_range(0, 1, INT64_MIN, 5).error(), ZunaError::incompatible_slice(0, 5, {5}));
  EXPECT_EQ(resolve_slice_range(0, 1, 1, u64{1} << 63).error(), ZunaError::overflow("slice axis length conversion"));
  EXPECT_EQ(*resolve_slice_index(-1, 5), 4u);
  EXPECT_EQ(resolve_slice_index(5, 5).error(), ZunaError::out_of_bounds({5}, {5}));
  EXPECT_EQ(resolve_slice_index(-6, 5).error(), ZunaError::out_of_bounds({0}, {5}));
}

TEST(SliceSpecs, SliceLayouts) {
  const ZunaLayout<2> l{{5, 4}, {4, 1}, 0};
  auto r = slice_layout<2, 2>(l, {SliceRange{std::nullopt, std::nullopt, -1}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (ZunaLayout<2>{{5, 4}, {-4, 1}, 16}));
  r = slice_layout<2, 2>(l, {SliceRange{1, 2, 1}, SliceAll{}});
  EXPECT_EQ(*r, (ZunaLayout<2>{{1, 4}, {0, 1}, 4}));
  r = slice_layout<2, 2>(l, {SliceIndex{0}, SliceNewAxis{}});
  EXPECT_EQ(*r, (ZunaLayout<2>{{1, 4}, {0, 1}, 0}));
  r = slice_layout<2, 2>(l, {SliceAll{}});
  EXPECT_EQ(*r, l);
  r = slice_layout<2, 2>(l, {SliceEllipsis{}, SliceAll{}, SliceEllipsis{}});
  EXPECT_EQ(r.error().reason(), "slice selection contains more than one ellipsis");
  auto r1 = slice_layout<1, 1>(ZunaLayout<1>{{3}, {1}, 0}, {SliceNewAxis{}});
  EXPECT_EQ(r1.error().reason(), "slice rank mismatch: input rank 1, output rank 1, args [NewAxis]");
  // An empty negative-step range moves the offset one stride below the start.
  r1 = slice_layout<1, 1>(ZunaLayout<1>{{0}, {1}, 0}, {SliceRange{std::nullopt, std::nullopt, -1}});
  EXPECT_EQ(r1.error().reason(), "slice accesses negative physical offset -1");
  r1 = slice_layout<1, 1>(ZunaLayout<1>{{3}, {1}, u64{1} << 63}, {SliceAll{}});
  EXPECT_EQ(r1.error(), ZunaError::overflow("slice base offset conversion"));
}

// --- split -----------------------------------------------------------------------------------------------------------

TEST(Split, PiecesInRowMajorOrder) {
  const Vec m = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::vector<u64> s22 = {2, 2};
  auto r = split(dense({4, 3}), m, 0, s22);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_vec((*r)[0]), (Vec{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(to_vec((*r)[1]), (Vec{6, 7, 8, 9, 10, 11}));
  std::vector<u64> s12 = {1, 2};
  r = split(dense({4, 3}), m, 1, s12);
  EXPECT_EQ(to_vec((*r)[0]), (Vec{0, 3, 6, 9}));
  EXPECT_EQ(to_vec((*r)[1]), (Vec{1, 2, 4, 5, 7, 8, 10, 11}));
  // Transposed input: same pieces as its contiguous copy.
  const Vec t = {0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11};
  r = split(Layout(ShapeVec{4, 3}, ShapeVec{1, 4}, 0), t, 1, s12);
  EXPECT_EQ(to_vec((*r)[1]), (Vec{1, 2, 4, 5, 7, 8, 10, 11}));
  std::vector<u64> s03 = {0, 3};
  r = split(dense({3}), Vec{1, 2, 3}, 0, s03);
  EXPECT_TRUE((*r)[0].empty());
  EXPECT_EQ(to_vec((*r)[1]), (Vec{1, 2, 3}));
  r = split(dense({0}), Vec{}, 0, std::vector<u64>{});
  EXPECT_TRUE(r->empty());
}

TEST(Split, Errors) {
  auto r = split(dense({3}), Vec{1, 2, 3}, 0, std::vector<u64>{});
  EXPECT_EQ(r.error().reason(), "split sizes sum to 0 but axis 0 has length 3");
  r = split(dense({2, 2}), Vec{1, 2, 3, 4}, 2, std::vector<u64>{1});
  EXPECT_EQ(r.error().reason(), "split axis 2 is out of bounds for rank 2");
  r = split(Layout(), Vec{1}, 0, std::vector<u64>{1});
  EXPECT_EQ(r.error().reason(), "orlix-zuna dispatch supports rank 1..=6, got 0");
}

// --- stack and concatenate -------------------------------------------------------------------------------------------

Result<Buffer<double>> run_stack(const std::vector<Layout>& ls, const std::vector<Vec>& data, u64 axis) {
  std::vector<const Layout*> lp;
  std::vector<std::span<const double>> in;
  for (const auto& l : ls) lp.push_back(&l);
  for (const auto& d : data) in.emplace_back(d);
  return stack(lp, in, axis);
}
Result<Buffer<double>> run_concat(const std::vector<Layout>& ls, const std::vector<Vec>& data, u64 axis) {
  std::vector<const Layout*> lp;
  std::vector<std::span<const double>> in;
  for (const auto& l : ls) lp.push_back(&l);
  for (const auto& d : data) in.emplace_back(d);
  return concat(lp, in, axis);
}

TEST(Stack, AxesAndRanks) {
  const Vec a = {0, 1, 2, 3, 4, 5}, b = {10, 11, 12, 13, 14, 15};
  const Layout l = dense({2, 3});
  EXPECT_EQ(to_vec(*run_stack({l, l}, {a, b}, 0)), (Vec{0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(to_vec(*run_stack({l, l}, {a, b}, 1)), (Vec{0, 1, 2, 10, 11, 12, 3, 4, 5, 13, 14, 15}));
  EXPECT_EQ(to_vec(*run_stack({l, l}, {a, b}, 2)), (Vec{0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15}));
  const Layout scalar(ShapeVec{}, ShapeVec{}, 1);
  EXPECT_EQ(to_vec(*run_stack({scalar, scalar, scalar}, {{0, 7}, {0, 8}, {0, 9}}, 0)), (Vec{7, 8, 9}));
  // A transposed view contributes in logical order; a broadcast axis repeats.
  const Layout t(ShapeVec{2, 3}, ShapeVec{1, 2}, 0);
  EXPECT_EQ(to_vec(*run_stack({t}, {{0, 3, 1, 4, 2, 5}}, 0)), (Vec{0, 1, 2, 3, 4, 5}));
  const Layout bc(ShapeVec{2, 3}, ShapeVec{0, 1}, 0);
  EXPECT_EQ(to_vec(*run_stack({bc}, {{1, 2, 3}}, 2)), (Vec{1, 2, 3, 1, 2, 3}));
  // [1, 3] followed by a rank-1 [3] stacks as [1, 3].
  EXPECT_EQ(to_vec(*run_stack({dense({1, 3}), dense({3})}, {{1, 2, 3}, {4, 5, 6}}, 0)), (Vec{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(run_stack({dense({0, 3}), dense({0, 3})}, {{}, {}}, 1)->empty());
}

TEST(Stack, Errors) {
  EXPECT_EQ(run_stack({}, {}, 0).error().reason(), "stack requires at least one input");
  EXPECT_EQ(run_stack({dense({1, 1, 1, 1, 1, 1})}, {{1}}, 0).error().reason(),
            "orlix-zuna stack dispatch supports input rank 0..5, got 6");
  EXPECT_EQ(run_stack({dense({2}), dense({2})}, {{1, 2}}, 0).error().reason(), "stack received 2 layouts for 1 inputs");
  EXPECT_EQ(run_stack({dense({2, 3}), dense({3, 2})}, {Vec(6), Vec(6)}, 0).error(), ZunaError::shape_mismatch({2, 3}, {3, 2}));
  EXPECT_EQ(run_stack({dense({3}), dense({2, 3})}, {Vec(3), Vec(6)}, 0).error().reason(),
            "orlix rank 2 exceeds zuna const rank 1");
  EXPECT_EQ(run_stack({dense({2, 3})}, {Vec(6)}, 3).error().reason(), "Insert axis 3 out of bounds for rank 2");
  EXPECT_TRUE(run_stack({dense({2, 3})}, {Vec(6)}, 2).ok());
  const Layout scalar(ShapeVec{}, ShapeVec{}, 4);
  EXPECT_EQ(run_stack({scalar}, {Vec(4)}, 0).error().reason(), "storage length 4 does not cover layout physical offsets 4..=4");
}

TEST(Concat, AxesStridesAndErrors) {
  EXPECT_EQ(to_vec(*run_concat({dense({2, 3}), dense({2, 1})}, {{0, 1, 2, 3, 4, 5}, {9, 8}}, 1)),
            (Vec{0, 1, 2, 9, 3, 4, 5, 8}));
  EXPECT_EQ(to_vec(*run_concat({dense({2, 3}), dense({3})}, {{0, 1, 2, 3, 4, 5}, {6, 7, 8}}, 0)),
            (Vec{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  const Layout t(ShapeVec{2, 2}, ShapeVec{1, 2}, 0);
  EXPECT_EQ(to_vec(*run_concat({t, dense({2, 0})}, {{1, 3, 2, 4}, {}}, 1)), (Vec{1, 2, 3, 4}));
  EXPECT_EQ(run_concat({}, {}, 0).error().reason(), "concat requires at least one input");
  EXPECT_EQ(run_concat({dense({3}), dense({2, 3})}, {Vec(3), Vec(6)}, 0).error().reason(),
            "orlix rank 2 exceeds zuna const rank 1");
  EXPECT_EQ(run_concat({dense({2, 3}), dense({2, 4})}, {Vec(6), Vec(8)}, 0).error(), ZunaError::shape_mismatch({2, 3}, {2, 4}));
  EXPECT_TRUE(run_concat({dense({2, 3}), dense({2, 4})}, {Vec(6), Vec(8)}, 1).ok());
  EXPECT_EQ(run_concat({dense({2, 2}), dense({2, 2})}, {Vec(4), Vec(4)}, 2).error().reason(),
            "concat axis 2 is out of bounds for rank 2");
  EXPECT_EQ(run_concat({dense({2}), dense({2})}, {Vec(2), Vec(2), Vec(2)}, 0).error().reason(),
            "concat received 2 layouts for 3 inputs");
  EXPECT_EQ(run_concat({Layout(ShapeVec{}, ShapeVec{}, 0)}, {Vec(1)}, 0).error().reason(),
            "orlix-zuna dispatch supports rank 1..=6, got 0");
}

}  // namespace
