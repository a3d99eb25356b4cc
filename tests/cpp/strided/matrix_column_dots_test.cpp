// A x v with A column-major and v one column of any strides, through the entry that gives the bits of the
// product of the row-major copies: every output must be the slice dot of its member on the copy (row i of A's
// copy = column i of A, against v's copy), to the bit. Depths around every class edge of the lane tree of each
// member, output counts off the vector width, one and several scratch blocks, split products (one that streams),
// strided and reversed v, and lone special values in A or v.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "matrix_support.hpp"
#include "simd/slice.hpp"
#include "strided/kernels/matrix/detail/column_dots.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace {

using namespace zuna;
using namespace matrix_test;
using orlix::platform::ScopedCpuFeatures;
using u64 = std::uint64_t;
using i64 = std::int64_t;

double member_dot(int lanes, const std::vector<double>& a, const std::vector<double>& b) {
  const tavrel::ConstSlice as(a), bs(b);
  switch (lanes) {
    case 8: return tavrel::tavrel_dot_avx512(as, bs).value();
    case 4: return tavrel::tavrel_dot_avx2(as, bs).value();
    default: return tavrel::tavrel_dot_sse2(as, bs).value();
  }
}

// A is m x k column-major (A(i, p) at a_off + i + p * m), v has k elements at v_off + p * v_stride.
struct Operands {
  u64 m, k;
  std::vector<double> a;
  u64 a_off;
  std::vector<double> v;
  u64 v_off;
  i64 v_stride;
};

Operands make(u64 m, u64 k, i64 v_stride, u64 seed) {
  Operands o{m, k, randv(m * k + 3, seed), 3, {}, 0, v_stride};
  const u64 span = (k - 1) * static_cast<u64>(v_stride < 0 ? -v_stride : v_stride) + 1;
  o.v = randv(span + 2, seed + 1);
  o.v_off = v_stride < 0 ? span : 1;
  return o;
}

double& a_at(Operands& o, u64 i, u64 p) { return o.a[o.a_off + i + p * o.m]; }
double& v_at(Operands& o, u64 p) { return o.v[static_cast<u64>(static_cast<i64>(o.v_off) + static_cast<i64>(p) * o.v_stride)]; }

// Every output of `c` (m of them) against the member's slice dot of its row of A's copy with v.
::testing::AssertionResult equals_copy_dots(const Forced& path, Operands& o, const double* c, const std::string& what);

::testing::AssertionResult check(const Forced& path, Operands o, const std::string& what) {
  const u64 m = o.m, k = o.k;
  const MatView av{o.a.data(), o.a.size(), ZunaLayout<2>{{m, k}, {1, static_cast<i64>(m)}, o.a_off}};
  const MatView bv{o.v.data(), o.v.size(), ZunaLayout<2>{{k, 1}, {o.v_stride, 1}, o.v_off}};
  std::vector<double> c(m + 2, 7.0);
  const MatViewMut cv{c.data(), c.size(), ZunaLayout<2>{{m, 1}, {1, 1}, 1}};
  if (!reads_as_row_major_copies(av.layout, bv.layout, cv.layout))
    return ::testing::AssertionFailure() << what << ": not taken";
  if (!matmul_into_as_row_major_copies(av, bv, cv).ok()) return ::testing::AssertionFailure() << what << ": failed";
  if (c[0] != 7.0 || c[m + 1] != 7.0) return ::testing::AssertionFailure() << what << ": wrote outside C";
  return equals_copy_dots(path, o, c.data() + 1, what);
}

::testing::AssertionResult equals_copy_dots(const Forced& path, Operands& o, const double* c, const std::string& what) {
  const u64 m = o.m, k = o.k;
  std::vector<double> vv(k);
  for (u64 p = 0; p < k; ++p) vv[p] = v_at(o, p);
  std::vector<double> row(k);
  for (u64 i = 0; i < m; ++i) {
    for (u64 p = 0; p < k; ++p) row[p] = a_at(o, i, p);
    const double want = member_dot(path.lanes, row, vv);
    if (!same_bits(c[i], want))
      return ::testing::AssertionFailure() << path.name << " " << what << " " << m << "x" << k << " output " << i
                                           << ": " << c[i] << " vs " << want;
  }
  return ::testing::AssertionSuccess();
}

// Depths at the class edges of the lane tree of every member (W = 2, 4, 8): below W, between W and 4W, whole
// groups of 4W, one to three extra chunks, each with and without a tail.
std::vector<u64> edge_depths() {
  std::set<u64> ks{613};
  for (u64 w : {2, 4, 8})
    for (u64 k : {w - 1, w, w + 1, 2 * w + 1, 4 * w - 1, 4 * w, 4 * w + 1, 5 * w, 6 * w + 1, 8 * w - 1, 8 * w,
                  8 * w + 3 * w + 1, 12 * w + w - 1})
      if (k >= 2) ks.insert(k);
  return {ks.begin(), ks.end()};
}

TEST(MatmulColumnDots, EveryOutputEqualsTheSliceDotOfItsMemberOnTheCopy) {
  struct Shape { u64 m, k; i64 v_stride; };
  std::vector<Shape> shapes;
  for (u64 k : edge_depths())
    for (u64 m : {2, 3, 13, 70}) shapes.push_back({m, k, m == 13 ? 3 : 1});
  shapes.push_back({1100, 37, 1});   // three scratch blocks, the last partial
  shapes.push_back({21, 200, -2});   // v read backwards
  shapes.push_back({700, 410, 1});   // split in bands
  shapes.push_back({1003, 300, 2});  // split, a partial last band
  shapes.push_back({4100, 300, 1});  // split in wide bands (each thread's share streams), the last one 4 rows
  shapes.push_back({1100, 1000, 1});  // streaming bands handed between threads in turns (depths past two turns)
  u64 seed = 10;
  for (const Forced& path : paths()) {
    ScopedCpuFeatures force(path.features);
    for (const Shape& s : shapes) {
      ASSERT_TRUE(check(path, make(s.m, s.k, s.v_stride, seed), "random"));
      seed += 2;
    }
  }
}

detail::ColumnDotsArgs args_of(Operands& o, double* out, bool fetch_ahead) {
  return {o.a.data() + o.a_off, static_cast<i64>(o.m), o.v.data() + o.v_off, o.v_stride, out, o.k, fetch_ahead};
}

// The depths of a block taken in turns, and the upper outputs of the block handed on halfway with their running
// sums (as the split hands them from thread to thread): every output as in one call.
TEST(MatmulColumnDots, DepthsInTurnsAndHandedOnOutputsKeepTheBits) {
  struct Case {
    u64 m, k;
    i64 v_stride;
    u64 turn;   // depths per turn (a multiple of 32)
    u64 split;  // depth after which outputs [half, m) go on as a piece of their own (0: never)
    u64 half;   // a multiple of 32
  };
  const Case cases[] = {
      {70, 613, 1, 32, 64, 32},     // turns of one group of the widest member; the upper piece ends in a partial vector
      {45, 300, 3, 64, 128, 32},    // 13 outputs handed on, v strided
      {77, 64, 1, 32, 32, 64},      // split right after the first group, the last two groups in single turns
      {100, 96, -2, 32, 0, 0},      // three turns, the last one the last group and the fold, v backwards
      {40, 1000, 1, 256, 512, 32},  // the split's own turns
  };
  u64 seed = 300;
  for (const Forced& path : paths()) {
    ScopedCpuFeatures force(path.features);
    const auto rows = detail::kColumnDots.current().rows;
    for (const Case& cs : cases) {
      Operands o = make(cs.m, cs.k, cs.v_stride, seed++);
      const u64 ld = (cs.m + 7) / 8 * 8 + detail::kColumnDotsPad;
      std::vector<double> sums(detail::kColumnDotsChains * ld, kNaN), out(cs.m, kNaN);
      for (const bool fetch : {false, true}) {
        const detail::ColumnDotsArgs g = args_of(o, out.data(), fetch);
        auto turns = [&](u64 begin, u64 end, u64 from, u64 to) {
          for (u64 p = from; p < to;) {
            const u64 next = cs.k - p > cs.turn && p + cs.turn <= to ? p + cs.turn : cs.k;
            rows(g, begin, end - begin, sums.data() + begin, ld, p, next);
            p = next;
          }
        };
        if (cs.split == 0) {
          turns(0, cs.m, 0, cs.k);
        } else {
          turns(0, cs.m, 0, cs.split);
          turns(cs.half, cs.m, cs.split, cs.k);  // the handed-on piece first, then the one that kept the lower half
          turns(0, cs.half, cs.split, cs.k);
        }
        ASSERT_TRUE(equals_copy_dots(path, o, out.data(), fetch ? "turns, fetching ahead" : "turns"));
      }
    }
  }
}

// The split itself with more threads than blocks: the threads without a block ask for halves from the start, so
// pieces change hands and are halved down to single units.
TEST(MatmulColumnDots, SplitHandsPiecesBetweenThreads) {
  u64 seed = 400;
  for (const Forced& path : paths()) {
    ScopedCpuFeatures force(path.features);
    for (const u64 block : {512, 160, 64}) {
      Operands o = make(1000, 2000, 1, seed++);
      std::vector<double> out(o.m + 1, 7.0);
      detail::column_dots_split(args_of(o, out.data(), true), o.m, block, 8, o.m * o.k);
      ASSERT_EQ(out[o.m], 7.0);
      ASSERT_TRUE(equals_copy_dots(path, o, out.data(), "blocks of " + std::to_string(block)));
    }
  }
}

TEST(MatmulColumnDots, LoneSpecialValuesKeepTheirBits) {
  constexpr double kSub = 4.9e-324;  // the smallest subnormal
  const double specials[] = {0.0, -0.0, kNaN, kInf, -kInf, kSub, -1e-310};
  struct Shape { u64 m, k; };
  for (const Forced& path : paths()) {
    ScopedCpuFeatures force(path.features);
    for (const Shape s : {Shape{13, 5}, Shape{13, 21}, Shape{11, 64}, Shape{70, 75}, Shape{9, 613}}) {
      // Depths in the first group, a later group, an extra chunk and the tail (those that exist).
      for (const u64 p : std::set<u64>{0, s.k / 2, s.k - 3, s.k - 1})
        for (const double x : specials)
          for (const bool in_v : {false, true}) {
            Operands o = make(s.m, s.k, 1, 40 + p);
            (in_v ? v_at(o, p) : a_at(o, 5, p)) = x;
            ASSERT_TRUE(check(path, o, std::string(in_v ? "v" : "A") + "[" + std::to_string(p) + "] = " +
                                           std::to_string(x)));
          }
      // A column of -0.0 against positive v: the products are -0.0, and only k < W starts the sum at +0.0.
      Operands o = make(s.m, s.k, 1, 41);
      for (u64 p = 0; p < s.k; ++p) {
        a_at(o, 4, p) = -0.0;
        v_at(o, p) = 1.0 + static_cast<double>(p % 3);
      }
      ASSERT_TRUE(check(path, o, "column of -0.0"));
    }
  }
}

TEST(MatmulColumnDots, TakesOnlyItsCaseAndValidatesStorage) {
  Operands o = make(6, 9, 1, 5);
  const MatView av{o.a.data(), o.a.size(), ZunaLayout<2>{{6, 9}, {1, 6}, o.a_off}};
  const MatView bv{o.v.data(), o.v.size(), ZunaLayout<2>{{9, 1}, {1, 1}, o.v_off}};
  std::vector<double> c(6);
  const MatViewMut cv{c.data(), c.size(), ZunaLayout<2>{{6, 1}, {1, 1}, 0}};
  EXPECT_TRUE(reads_as_row_major_copies(av.layout, bv.layout, cv.layout));
  // C not row-major: not this case.
  EXPECT_FALSE(reads_as_row_major_copies(av.layout, bv.layout, ZunaLayout<2>{{6, 1}, {2, 1}, 0}));
  // A storage too short for its layout: an error, C untouched.
  const MatView short_a{o.a.data(), 6 * 9, ZunaLayout<2>{{6, 9}, {1, 6}, o.a_off}};
  std::fill(c.begin(), c.end(), 7.0);
  EXPECT_FALSE(matmul_into_as_row_major_copies(short_a, bv, cv).ok());
  EXPECT_EQ(c, std::vector<double>(6, 7.0));
}

}  // namespace
