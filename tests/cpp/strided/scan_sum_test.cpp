// Prefix and suffix sums: worked examples, strict traversal order, layouts and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "strided/kernels/scan/scan_sum.hpp"

namespace {

using namespace zuna;
using orlix::Layout;
using orlix::ShapeVec;
using u64 = std::uint64_t;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Layout dense(std::initializer_list<u64> shape) { return Layout::contiguous(ShapeVec(shape)); }

std::vector<double> scan(const Layout& il, const std::vector<double>& in, u64 axis, std::uint8_t dir) {
  const Layout ol = Layout::contiguous(il.shape);
  std::vector<double> out(ol.numel(), 99.0);
  auto r = scan_sum_any(il, in, axis, dir, ol, out);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().diagnostic());
  return out;
}

TEST(ScanSum, WorkedExamples) {
  EXPECT_EQ(scan(dense({4}), {1, 2, 3, 4}, 0, 0), (std::vector<double>{1, 3, 6, 10}));
  EXPECT_EQ(scan(dense({4}), {1, 2, 3, 4}, 0, 1), (std::vector<double>{10, 9, 7, 4}));
  const std::vector<double> m = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(scan(dense({2, 3}), m, 0, 0), (std::vector<double>{1, 2, 3, 5, 7, 9}));
  EXPECT_EQ(scan(dense({2, 3}), m, 0, 1), (std::vector<double>{5, 7, 9, 4, 5, 6}));
  EXPECT_EQ(scan(dense({2, 3}), m, 1, 0), (std::vector<double>{1, 3, 6, 4, 9, 15}));
  EXPECT_EQ(scan(dense({2, 3}), m, 1, 7), (std::vector<double>{6, 5, 3, 15, 11, 6}));  // any non-zero byte
  // Order is observable: [1, 1e16, -1e16].
  EXPECT_EQ(scan(dense({3}), {1, 1e16, -1e16}, 0, 0), (std::vector<double>{1, 1e16, 0}));
  EXPECT_EQ(scan(dense({3}), {1, 1e16, -1e16}, 0, 1), (std::vector<double>{1, 0, -1e16}));
  // A lone -0.0 becomes +0.0: every lane starts from +0.0.
  const double z = scan(dense({1}), {-0.0}, 0, 0)[0];
  EXPECT_FALSE(std::signbit(z));
  // NaN spreads forward (prefix) or backward (suffix).
  auto p = scan(dense({4}), {1, kNaN, 2, 3}, 0, 0);
  EXPECT_EQ(p[0], 1);
  EXPECT_TRUE(std::isnan(p[1]) && std::isnan(p[3]));
  auto s = scan(dense({4}), {1, kNaN, 2, 3}, 0, 1);
  EXPECT_TRUE(std::isnan(s[0]) && std::isnan(s[1]));
  EXPECT_EQ(s[2], 5);
}

TEST(ScanSum, StridedAndBroadcastInputsEqualTheirDenseCopiesOnEveryRank) {
  std::mt19937_64 rng(5);
  for (std::size_t rank = 1; rank <= 6; ++rank) {
    ShapeVec shape(rank, 0);
    for (std::size_t d = 0; d < rank; ++d) shape[d] = 1 + rng() % 4;
    const Layout dl = Layout::contiguous(shape);
    std::vector<double> dense_in(dl.numel());
    for (auto& x : dense_in) x = static_cast<double>(rng() % 1000) / 7.0;
    // The same values held transposed: axes reversed in storage.
    ShapeVec tstrides(rank, 0);
    u64 st = 1;
    for (std::size_t d = 0; d < rank; ++d) { tstrides[d] = st; st *= shape[d]; }
    const Layout tl(shape, tstrides, 0);
    std::vector<double> t_in(dl.numel());
    for (u64 e = 0; e < dl.numel(); ++e) {
      u64 rem = e, pos = 0;
      for (std::size_t d = rank; d-- > 0;) { pos += (rem % shape[d]) * tstrides[d]; rem /= shape[d]; }
      t_in[pos] = dense_in[e];
    }
    for (u64 axis = 0; axis < rank; ++axis)
      for (std::uint8_t dir : {0, 1}) {
        const auto want = scan(dl, dense_in, axis, dir);
        const auto got = scan(tl, t_in, axis, dir);
        ASSERT_EQ(std::memcmp(want.data(), got.data(), want.size() * 8), 0) << rank << " " << axis;
      }
  }
  // A broadcast input (stride 0) repeats its element.
  const Layout bl(ShapeVec{2, 3}, ShapeVec{0, 1}, 0);
  EXPECT_EQ(scan(bl, {1, 2, 3}, 0, 0), (std::vector<double>{1, 2, 3, 2, 4, 6}));
}

TEST(ScanSum, Errors) {
  std::vector<double> in(6, 1.0), out(6, 0.0);
  auto r = scan_sum<3>(dense({1, 2, 3}), in, 3, 0, dense({1, 2, 3}), out);
  EXPECT_EQ(r.error().reason(), "scan axis 3 is out of bounds for rank 3");
  r = scan_sum<2>(dense({2, 3}), in, 0, 0, dense({3, 2}), out);
  EXPECT_EQ(r.error(), ZunaError::shape_mismatch({2, 3}, {3, 2}));
  // A zero stride on a non-scanned axis of the output is refused too.
  r = scan_sum<2>(dense({2, 3}), in, 1, 0, Layout(ShapeVec{2, 3}, ShapeVec{0, 1}, 0), out);
  EXPECT_EQ(r.error().reason(), "scan output layout must not contain zero-stride aliasing");
  r = scan_sum<2>(dense({2, 3}), std::span<const double>(in.data(), 5), 0, 0, dense({2, 3}), out);
  EXPECT_EQ(r.error().reason(), "storage length 5 does not cover layout physical offsets 0..=5");
  // Empty shapes succeed and write nothing.
  std::vector<double> keep(6, 4.0);
  EXPECT_TRUE(scan_sum<2>(dense({0, 3}), in, 1, 0, dense({0, 3}), keep).ok());
  EXPECT_EQ(keep[0], 4.0);
  EXPECT_EQ(scan_sum_any(dense({1, 1, 1, 1, 1, 1, 1}), in, 0, 0, dense({1, 1, 1, 1, 1, 1, 1}), out).error().reason(),
            "orlix-zuna dispatch supports rank 1..=6, got 7");
}

}  // namespace
