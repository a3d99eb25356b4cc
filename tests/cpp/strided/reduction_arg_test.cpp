// Arg-reductions: first positions, NaN and zero rules, stored integer bit patterns, shapes and texts.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "strided/kernels/arg/arg_reduce.hpp"

namespace {

using namespace zuna;
using orlix::Layout;
using orlix::ShapeVec;
using u64 = std::uint64_t;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::int64_t> as_ints(const std::vector<double>& slots) {
  std::vector<std::int64_t> out(slots.size());
  std::memcpy(out.data(), slots.data(), slots.size() * 8);
  return out;
}

std::vector<std::int64_t> arg(const Layout& il, const std::vector<double>& in, u64 axis, std::uint8_t sel) {
  ShapeVec kept = il.shape;
  kept[axis] = 1;
  const Layout ol = Layout::contiguous(kept);
  std::vector<double> out(ol.numel(), 99.0);
  auto r = arg_reduce_any(il, in, axis, ol, out, sel);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().diagnostic());
  return as_ints(out);
}

TEST(ArgReduce, FirstPositionsAndNaNRules) {
  const Layout l3 = Layout::contiguous(ShapeVec{3});
  EXPECT_EQ(arg(l3, {3, 1, 3}, 0, 1), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(arg(l3, {2, 1, 1}, 0, 0), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(arg(l3, {kNaN, 5, 7}, 0, 1), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(arg(l3, {1, kNaN, 7}, 0, 1), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(arg(l3, {kNaN, kNaN, kNaN}, 0, 1), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(arg(Layout::contiguous(ShapeVec{2}), {0.0, -0.0}, 0, 1), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(arg(l3, {1, 2, 3}, 0, 200), (std::vector<std::int64_t>{2}));  // any non-zero selector is argmax
  const Layout m = Layout::contiguous(ShapeVec{2, 3});
  EXPECT_EQ(arg(m, {1, 5, 2, 7, 0, 7}, 1, 1), (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(arg(m, {1, 5, 2, 7, 0, 7}, 0, 0), (std::vector<std::int64_t>{0, 1, 0}));
  // A transposed view and a broadcast view give the positions of their dense copies.
  const Layout t(ShapeVec{2, 3}, ShapeVec{1, 2}, 0);
  EXPECT_EQ(arg(t, {1, 7, 5, 0, 2, 7}, 1, 1), (std::vector<std::int64_t>{1, 0}));
  const Layout b(ShapeVec{4, 3}, ShapeVec{0, 1}, 0);
  EXPECT_EQ(arg(b, {3, 9, 1}, 0, 1), (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(arg(b, {3, 9, 1}, 1, 1), (std::vector<std::int64_t>{1, 1, 1, 1}));
}

TEST(ArgReduce, StoredSlotsAreIntegerBitPatterns) {
  const Layout l = Layout::contiguous(ShapeVec{1, 3});
  std::vector<double> in = {0, 0, 1}, out(1, 0.0);
  ASSERT_TRUE((arg_reduce<2>(l, in, 1, Layout::contiguous(ShapeVec{1, 1}), out, 1)).ok());
  EXPECT_EQ(out[0], std::numeric_limits<double>::denorm_min() * 2);  // position 2 read as a float
  EXPECT_EQ(as_ints(out)[0], 2);
}

TEST(ArgReduce, Errors) {
  std::vector<double> in(6, 1.0), out(6, 0.0);
  const Layout m = Layout::contiguous(ShapeVec{2, 3});
  auto r = arg_reduce<2>(m, in, 2, Layout::contiguous(ShapeVec{2, 1}), out, 1);
  EXPECT_EQ(r.error().reason(), "axis 2 out of bounds for rank 2");
  r = arg_reduce<2>(m, in, 1, Layout::contiguous(ShapeVec{2}), out, 1);  // squeezed output shape
  EXPECT_EQ(r.error(), ZunaError::shape_mismatch({2, 1}, {2}));
  r = arg_reduce<2>(Layout::contiguous(ShapeVec{0, 0}), in, 1, Layout::contiguous(ShapeVec{0, 1}), out, 1);
  EXPECT_EQ(r.error().reason(), "axis 1 has length 0");
  EXPECT_TRUE((arg_reduce<2>(Layout::contiguous(ShapeVec{0, 3}), in, 1, Layout::contiguous(ShapeVec{0, 1}), out, 1)).ok());
  r = arg_reduce<2>(m, std::span<const double>(in.data(), 4), 1, Layout::contiguous(ShapeVec{2, 1}), out, 1);
  EXPECT_EQ(r.error().reason(), "storage length 4 does not cover layout physical offsets 0..=5");
  // An axis of extent 1 stores 0 everywhere.
  EXPECT_EQ(arg(Layout::contiguous(ShapeVec{3, 1}), {5, 6, 7}, 1, 1), (std::vector<std::int64_t>{0, 0, 0}));
}

}  // namespace
