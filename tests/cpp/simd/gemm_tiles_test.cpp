// Gemm tile, panel, rank-one and row-update kernels against plain scalar references that spell out each
// member's rounding order. Every member available on this processor is checked bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include "gemm_support.hpp"
#include "platform/cpu.hpp"
#include "simd/gemm.hpp"
#include "simd/vec.hpp"

namespace {

using namespace gemm_test;
using tavrel::SimdStatus;
using u64 = std::uint64_t;

struct Member {
  std::string name;
  int lanes;
  bool available;
};

std::vector<Member> members() {
  return {{"avx512", 8, orlix::platform::has_avx512()},
          {"avx2", 4, orlix::platform::has_avx2_fma()},
          {"scalar", 2, true}};
}

SimdStatus run_tile(const std::string& isa, const double* a, u64 al, const double* b, u64 bl, double* c, u64 cl,
                    u64 m, u64 n, u64 k) {
  if (isa == "avx512") return tavrel::tavrel_gemm_tile_avx512(a, al, b, bl, c, cl, m, n, k);
  if (isa == "avx2") return tavrel::tavrel_gemm_tile_avx2(a, al, b, bl, c, cl, m, n, k);
  return tavrel::tavrel_gemm_tile_scalar(a, al, b, bl, c, cl, m, n, k);
}

SimdStatus run_panel(const std::string& isa, const double* a, u64 al, const double* b, u64 bl, double* c, u64 cl,
                     u64 ldc, u64 m, u64 k, u64 n) {
  if (isa == "avx512") return tavrel::tavrel_gemm_panel_avx512(a, al, b, bl, c, cl, ldc, m, k, n);
  if (isa == "avx2") return tavrel::tavrel_gemm_panel_avx2(a, al, b, bl, c, cl, ldc, m, k, n);
  return tavrel::tavrel_gemm_panel_scalar(a, al, b, bl, c, cl, ldc, m, k, n);
}

SimdStatus run_small(const std::string& isa, const double* a, u64 al, const double* b, u64 bl, double* c, u64 cl,
                     u64 ldc, u64 m, u64 n) {
  if (isa == "avx512") return tavrel::tavrel_gemm_small_avx512(a, al, b, bl, c, cl, ldc, m, n);
  if (isa == "avx2") return tavrel::tavrel_gemm_small_avx2(a, al, b, bl, c, cl, ldc, m, n);
  return tavrel::tavrel_gemm_small_scalar(a, al, b, bl, c, cl, ldc, m, n);
}

void run_row_update(const std::string& isa, const tavrel::GemmRowUpdateArgs& g) {
  const tavrel::Isa row = isa == "avx512" ? tavrel::Isa::Avx512 : isa == "avx2" ? tavrel::Isa::Avx2 : tavrel::Isa::Baseline;
  tavrel::kGemmKernels[row].row_update(g);
}

// --- dense tile -------------------------------------------------------------------------------------------------

struct TileCase {
  u64 m, n, k;
};

TEST(GemmTile, EveryMemberMatchesTheFusedAscendingReferenceAcrossPathBoundaries) {
  const std::vector<TileCase> cases = {
      {15, 64, 64}, {16, 64, 64},   {32, 32, 31},   {32, 32, 32},  {16, 16, 32}, {16, 25, 32}, {50, 40, 40},
      {47, 40, 40}, {32, 256, 255}, {32, 256, 256}, {1, 300, 300}, {3, 5, 7},    {2, 1, 1},    {0, 8, 8},
      {8, 8, 0},    {40, 40, 40},   {17, 47, 33},   {5, 300, 250}, {19, 23, 35}, {4, 3, 1},
  };
  for (const TileCase& tc : cases) {
    auto a = random_values(tc.m * tc.k, 11 + tc.m, 0.1);
    auto b = random_values(tc.k * tc.n, 23 + tc.n);
    if (!b.empty()) b[0] = kInf;  // a zero of A meets it: the tile never skips, so NaN may appear
    const auto c0 = random_values(tc.m * tc.n + 3, 37 + tc.k);
    std::vector<double> want = c0;
    for (u64 i = 0; i < tc.m; ++i) {
      for (u64 j = 0; j < tc.n; ++j) {
        double s = want[i * tc.n + j];
        for (u64 p = 0; p < tc.k; ++p) s = std::fma(a[i * tc.k + p], b[p * tc.n + j], s);
        want[i * tc.n + j] = s;
      }
    }
    for (const Member& mb : members()) {
      if (!mb.available) continue;
      std::vector<double> c = c0;
      // C is passed with its exact length; the three guard elements behind it must stay untouched.
      const SimdStatus st = run_tile(mb.name, a.data(), a.size(), b.data(), b.size(), c.data(), tc.m * tc.n,
                                     tc.m, tc.n, tc.k);
      ASSERT_EQ(st, SimdStatus::Ok) << mb.name;
      EXPECT_TRUE(bits_equal(c, want)) << mb.name << " m=" << tc.m << " n=" << tc.n << " k=" << tc.k;
    }
  }
}

TEST(GemmTile, ShortBuffersAreRefusedWithNothingWritten) {
  const u64 m = 4, n = 5, k = 6;
  auto a = random_values(m * k, 1);
  auto b = random_values(k * n, 2);
  const auto c0 = random_values(m * n, 3);
  for (const Member& mb : members()) {
    if (!mb.available) continue;
    std::vector<double> c = c0;
    EXPECT_EQ(run_tile(mb.name, a.data(), m * k - 1, b.data(), b.size(), c.data(), c.size(), m, n, k),
              SimdStatus::LengthMismatch);
    EXPECT_EQ(run_tile(mb.name, a.data(), a.size(), b.data(), k * n - 1, c.data(), c.size(), m, n, k),
              SimdStatus::LengthMismatch);
    EXPECT_EQ(run_tile(mb.name, a.data(), a.size(), b.data(), b.size(), c.data(), m * n - 1, m, n, k),
              SimdStatus::LengthMismatch);
    EXPECT_TRUE(bits_equal(c, c0));
  }
  EXPECT_EQ(tavrel::check_gemm_lens(~u64{0}, ~u64{0}, ~u64{0}, u64{1} << 33, 1, u64{1} << 33),
            SimdStatus::LengthMismatch);
  EXPECT_EQ(tavrel::check_gemm_lens(6, 6, 4, 2, 2, 3), SimdStatus::Ok);
}

// --- packed panel and rank-one -------------------------------------------------------------------------------------

// Reference of the panel member with `lanes` lanes: whole lane groups fused, the rest rounded twice.
void panel_reference(const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& c, u64 ldc,
                     u64 m, u64 k, u64 n, int lanes) {
  const u64 nW = n - n % static_cast<u64>(lanes);
  for (u64 i = 0; i < m; ++i) {
    for (u64 j = 0; j < n; ++j) {
      double s = c[i * ldc + j];
      for (u64 p = 0; p < k; ++p) {
        if (j < nW) {
          s = std::fma(a[p * m + i], b[p * n + j], s);
        } else {
          const double prod = a[p * m + i] * b[p * n + j];
          s = prod + s;
        }
      }
      c[i * ldc + j] = s;
    }
  }
}

TEST(GemmPanel, MembersFuseWholeLaneGroupsAndRoundTheRestTwice) {
  struct Case {
    u64 m, k, n, ldc;
  };
  const std::vector<Case> cases = {{5, 3, 10, 10}, {7, 1, 7, 9}, {32, 4, 33, 40}, {1, 2, 1, 1},
                                   {32, 4, 16, 16}, {3, 4, 13, 20}, {12, 2, 3, 5}};
  for (const Case& tc : cases) {
    // Values chosen so that fused and twice-rounded results differ in the last bits.
    auto a = random_values(tc.m * tc.k, 5 + tc.n);
    auto b = random_values(tc.k * tc.n, 6 + tc.m);
    const u64 clen = (tc.m - 1) * tc.ldc + tc.n;
    const auto c0 = random_values(tc.m * tc.ldc, 7);
    for (const Member& mb : members()) {
      if (!mb.available) continue;
      std::vector<double> want = c0;
      panel_reference(a, b, want, tc.ldc, tc.m, tc.k, tc.n, mb.lanes);
      std::vector<double> c = c0;
      ASSERT_EQ(run_panel(mb.name, a.data(), a.size(), b.data(), b.size(), c.data(), clen, tc.ldc, tc.m, tc.k, tc.n),
                SimdStatus::Ok);
      // Gaps between rows (ldc > n) are part of `want` unchanged, so this also proves they are not written.
      EXPECT_TRUE(bits_equal(c, want)) << mb.name << " m=" << tc.m << " k=" << tc.k << " n=" << tc.n;
    }
  }
}

TEST(GemmPanel, TwiceRoundedColumnsDifferFromFusedOnes) {
  // One column, one step: fma(a, b, c) keeps the low bits of a*b that the rounded product loses.
  const double a[] = {1.0 + std::ldexp(1.0, -30)};
  const double b[] = {1.0 + std::ldexp(1.0, -30)};
  double fused_c[8] = {-1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0};
  double twice_c[1] = {-1.0};
  if (orlix::platform::has_avx512()) {
    // n = 1 < 8: the single column is rounded twice.
    ASSERT_EQ(tavrel::tavrel_gemm_panel_avx512(a, 1, b, 1, twice_c, 1, 1, 1, 1, 1), SimdStatus::Ok);
    const double prod = a[0] * b[0];
    EXPECT_TRUE(same_bits(twice_c[0], prod + -1.0));
  }
  double bb[8];
  for (double& x : bb) x = b[0];
  ASSERT_EQ(tavrel::tavrel_gemm_small_scalar(a, 1, bb, 8, fused_c, 8, 8, 1, 8), SimdStatus::Ok);
  EXPECT_TRUE(same_bits(fused_c[0], std::fma(a[0], b[0], -1.0)));
  EXPECT_FALSE(same_bits(fused_c[0], a[0] * b[0] + -1.0));
}

TEST(GemmPanel, OperandCheck) {
  struct Case {
    u64 a_len, b_len, c_len, ldc, m, k, n;
    bool invalid, empty;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 3, 0, 4, false, true},             // k = 0
      {0, 0, 0, 0, 0, 2, 4, false, true},             // m = 0
      {6, 8, 11, 4, 3, 2, 4, true, false},            // C one short of (m-1)*ldc + n = 12
      {6, 8, 12, 4, 3, 2, 4, false, false},           // exact fit
      {6, 8, 12, 3, 3, 2, 4, true, false},            // ldc = n - 1
      {5, 8, 12, 4, 3, 2, 4, true, false},            // A short
      {6, 7, 12, 4, 3, 2, 4, true, false},            // B short
      {~u64{0}, ~u64{0}, ~u64{0}, ~u64{0}, 3, 2, 4, true, false},  // (m-1)*ldc overflows
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    const auto r = tavrel::check_gemm_operand(tc.a_len, tc.b_len, tc.c_len, tc.ldc, tc.m, tc.k, tc.n);
    EXPECT_EQ(r.invalid, tc.invalid) << "case " << i;
    EXPECT_EQ(r.empty, tc.empty) << "case " << i;
  }
  for (const Member& mb : members()) {
    if (!mb.available) continue;
    double a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 4}, c[8] = {};
    EXPECT_EQ(run_panel(mb.name, a, 4, b, 4, c, 8, 3, 2, 1, 4), SimdStatus::LengthMismatch);
    EXPECT_EQ(run_panel(mb.name, a, 4, b, 4, c, 8, 4, 2, 0, 4), SimdStatus::Ok);
  }
}

TEST(GemmSmall, MembersFuseWholeLaneGroupsOnly) {
  struct Case {
    u64 m, n, ldc;
  };
  const std::vector<Case> cases = {{3, 5, 5}, {4, 13, 13}, {2, 11, 16}, {32, 64, 64}, {1, 1, 1}, {6, 9, 12}};
  for (const Case& tc : cases) {
    auto a = random_values(tc.m, 100 + tc.n);
    auto b = random_values(tc.n, 200 + tc.m);
    const u64 clen = (tc.m - 1) * tc.ldc + tc.n;
    const auto c0 = random_values(tc.m * tc.ldc, 300);
    for (const Member& mb : members()) {
      if (!mb.available) continue;
      std::vector<double> want = c0;
      panel_reference(a, b, want, tc.ldc, tc.m, 1, tc.n, mb.lanes);
      std::vector<double> c = c0;
      ASSERT_EQ(run_small(mb.name, a.data(), a.size(), b.data(), b.size(), c.data(), clen, tc.ldc, tc.m, tc.n),
                SimdStatus::Ok);
      EXPECT_TRUE(bits_equal(c, want)) << mb.name << " m=" << tc.m << " n=" << tc.n;
    }
  }
}

TEST(GemmSmall, InconsistentOperandsAreRefused) {
  double a[3] = {1, 2, 3}, b[5] = {1, 2, 3, 4, 5}, c[16] = {};
  for (const Member& mb : members()) {
    if (!mb.available) continue;
    EXPECT_EQ(run_small(mb.name, a, 3, b, 5, c, 16, 4, 3, 5), SimdStatus::LengthMismatch);  // ldc = n - 1
    EXPECT_EQ(run_small(mb.name, a, 2, b, 5, c, 16, 5, 3, 5), SimdStatus::LengthMismatch);  // a short
    EXPECT_EQ(run_small(mb.name, a, 3, b, 4, c, 16, 5, 3, 5), SimdStatus::LengthMismatch);  // b short
    EXPECT_EQ(run_small(mb.name, a, 3, b, 5, c, 14, 5, 3, 5), SimdStatus::LengthMismatch);  // c short
    EXPECT_EQ(run_small(mb.name, a, 3, b, 5, c, 15, 5, 3, 5), SimdStatus::Ok);
    EXPECT_EQ(run_small(mb.name, a, 0, b, 0, c, 0, 0, 0, 5), SimdStatus::Ok);
    EXPECT_EQ(run_small(mb.name, a, 0, b, 0, c, 0, ~u64{0}, 3, 5), SimdStatus::LengthMismatch);
  }
}

// --- row-update product ----------------------------------------------------------------------------------------------

struct RowCase {
  u64 m, k, n;
  bool transposed_a;
  double zero_share;
};

TEST(GemmRowUpdate, BlockedMembersEqualOneRowUpdateAtATime) {
  // Shapes straddle the micro-tile (8x24 / 4x12), depth block (256), row block (96), column block (3072) and
  // lane tails.
  const std::vector<RowCase> cases = {
      {1, 1, 1, false, 0.0},      {3, 5, 7, false, 0.3},      {8, 1, 24, false, 0.0},    {9, 17, 25, true, 0.2},
      {64, 64, 64, false, 0.0},   {97, 300, 50, false, 0.05}, {96, 256, 48, true, 0.0},  {100, 513, 31, false, 0.5},
      {33, 40, 3, false, 0.2},    {17, 3, 100, true, 1.0},    {130, 70, 200, false, 0.01}, {5, 260, 8, false, 0.0},
      {10, 20, 3090, false, 0.1},
  };
  for (const RowCase& tc : cases) {
    const auto a = random_values(tc.m * tc.k, 1000 + tc.m * 7 + tc.k, tc.zero_share);
    auto b = random_values(tc.k * tc.n, 2000 + tc.n);
    // An infinity and a NaN behind zero entries of A must not leak into C; -0.0 in C must survive.
    if (tc.k > 1) {
      b[0] = kInf;
      b[tc.n * (tc.k - 1)] = kNaN;
    }
    auto c0 = random_values(tc.m * tc.n, 3000);
    c0[0] = -0.0;
    const std::int64_t rs = tc.transposed_a ? 1 : static_cast<std::int64_t>(tc.k);
    const std::int64_t cs = tc.transposed_a ? static_cast<std::int64_t>(tc.m) : 1;
    std::vector<double> ad(tc.m * tc.k);
    for (u64 i = 0; i < tc.m; ++i) {
      for (u64 p = 0; p < tc.k; ++p) ad[i * rs + p * cs] = a[i * tc.k + p];
    }
    for (const Member& mb : members()) {
      if (!mb.available) continue;
      std::vector<double> want = c0, got = c0;
      tavrel::GemmRowUpdateArgs g{ad.data(), rs, cs, b.data(), static_cast<std::int64_t>(tc.n), want.data(),
                                  static_cast<std::int64_t>(tc.n), tc.m, tc.k, tc.n};
      tavrel::gemm_row_update_reference(g, mb.lanes);
      g.c = got.data();
      run_row_update(mb.name, g);
      EXPECT_TRUE(bits_equal(got, want)) << mb.name << " m=" << tc.m << " k=" << tc.k << " n=" << tc.n;
    }
  }
}

// The unpacked row-update product g (C ignored) of member mb on C = c0, or from +0.0 with c_zero, bit for bit
// against the reference.
::testing::AssertionResult small_product_matches(const Member& mb, tavrel::GemmRowUpdateArgs g,
                                                 const std::vector<double>& c0, bool c_zero) {
  const tavrel::Isa isa = mb.name == "avx512" ? tavrel::Isa::Avx512
                          : mb.name == "avx2" ? tavrel::Isa::Avx2
                                              : tavrel::Isa::Baseline;
  std::vector<double> want = c0, got = c0;
  if (c_zero) std::fill(want.begin(), want.end(), 0.0);
  g.c = want.data();
  g.c_zero = false;
  tavrel::gemm_row_update_reference(g, mb.lanes);
  g.c = got.data();
  g.c_zero = c_zero;
  tavrel::kGemmKernels[isa].row_update_small(g);
  return bits_equal(got, want);
}

// Operands of a row-update case: A stored row- or column-major with a share of exact zeros (and a NaN when
// `nan_a`), B with an infinity in row 0 and a NaN in row k-1 that the even rows of A meet only with zeros (the
// odd rows take them in), C with -0.0 first.
struct RowOperands {
  std::vector<double> a, b, c0;
  std::int64_t rs, cs;
  RowOperands(const RowCase& tc, bool nan_a) {
    const auto plain = random_values(tc.m * tc.k, 1000 + tc.m * 7 + tc.k, tc.zero_share);
    b = random_values(tc.k * tc.n, 2000 + tc.n);
    if (tc.k > 1) {
      b[0] = kInf;
      b[tc.n * (tc.k - 1)] = kNaN;
    }
    c0 = random_values(tc.m * tc.n, 3000);
    if (!c0.empty()) c0[0] = -0.0;
    rs = tc.transposed_a ? 1 : static_cast<std::int64_t>(tc.k);
    cs = tc.transposed_a ? static_cast<std::int64_t>(tc.m) : 1;
    a.assign(tc.m * tc.k, 0.0);
    for (u64 i = 0; i < tc.m; ++i) {
      for (u64 p = 0; p < tc.k; ++p) {
        const bool shielded = i % 2 == 0 && (p == 0 || p + 1 == tc.k);
        a[i * rs + p * cs] = shielded ? 0.0 : plain[i * tc.k + p];
      }
    }
    if (nan_a && tc.k > 0) a[(tc.m / 2 & ~u64{1}) * rs + (tc.k / 2) * cs] = kNaN;
  }
  tavrel::GemmRowUpdateArgs args(const RowCase& tc, double* c) const {
    return {a.data(), rs, cs, b.data(), static_cast<std::int64_t>(tc.n), c, static_cast<std::int64_t>(tc.n),
            tc.m, tc.k, tc.n};
  }
};

TEST(GemmRowUpdate, UnpackedMembersEqualTheReference) {
  // The small-product kernel (vector x matrix for one row, matrix x vector for one column, register tiles
  // straight on A and B otherwise) and the matrix x vector rows, split at any row, with and without C read.
  // Shapes straddle the row groups (W, 4W), the micro-tile, the depth and column blocks of the one-row kernel
  // (256, 2048), lane tails and partial last rows, and a column-major A read through copied panels.
  const std::vector<RowCase> cases = {
      {1, 1, 1, false, 0.0},     {1, 7, 3, false, 0.3},     {1, 600, 50, false, 0.2},  {1, 300, 2053, true, 0.1},
      {1, 0, 9, false, 0.0},     {5, 9, 1, false, 0.2},     {33, 41, 1, false, 0.3},   {70, 8, 1, true, 0.1},
      {32, 64, 1, false, 0.0},   {67, 3, 1, false, 0.5},    {2, 1, 1, false, 0.0},     {40, 0, 1, false, 0.0},
      {3, 5, 7, false, 0.3},     {8, 16, 24, false, 0.0},   {9, 17, 25, true, 0.2},    {17, 33, 72, false, 0.05},
      {63, 64, 64, false, 0.0},  {13, 100, 31, false, 0.5}, {4, 3, 100, true, 1.0},    {7, 0, 5, false, 0.0},
      {20, 70, 41, false, 0.01}, {31, 5, 130, true, 0.0},    {2100, 11, 1, true, 0.3},  {45, 20, 1, true, 0.0},
      // A column-major with columns 256 doubles apart or more, copied a panel at a time; the last columns of a
      // width past whole lane groups, one of them or several, with rows left over.
      {300, 40, 30, true, 0.2},  {260, 17, 24, true, 0.0},   {515, 64, 17, true, 0.1},  {101, 33, 23, false, 0.2},
      // Deep and wide tiles of a row-major or column-major A, its rows copied into panels: depths past the
      // prefetch distance and a whole number of lanes, B rows far apart, several strips of columns per panel.
      {40, 300, 50, false, 0.1}, {24, 129, 260, false, 0.0}, {17, 257, 72, true, 0.05}, {16, 512, 128, false, 0.0},
      // A column-major A copied several panels at a time: whole groups, a short last group, rows left over.
      {77, 40, 50, true, 0.1},   {40, 300, 130, true, 0.0},  {128, 64, 128, true, 0.02},
  };
  for (const RowCase& tc : cases) {
    for (bool nan_a : {false, true}) {
      const RowOperands ops(tc, nan_a);
      for (const Member& mb : members()) {
        if (!mb.available) continue;
        const tavrel::GemmKernels& kernels = tavrel::kGemmKernels[mb.name == "avx512" ? tavrel::Isa::Avx512
                                                                  : mb.name == "avx2" ? tavrel::Isa::Avx2
                                                                                      : tavrel::Isa::Baseline];
        const std::string what = mb.name + " m=" + std::to_string(tc.m) + " k=" + std::to_string(tc.k) +
                                 " n=" + std::to_string(tc.n) + (nan_a ? " NaN in A" : "");
        std::vector<double> want = ops.c0, got = ops.c0;
        tavrel::gemm_row_update_reference(ops.args(tc, want.data()), mb.lanes);
        kernels.row_update_small(ops.args(tc, got.data()));
        EXPECT_TRUE(bits_equal(got, want)) << what;
        if (tc.n != 1) continue;
        // Matrix x vector in three row ranges, reading C, then from +0.0 without reading it.
        for (bool c_zero : {false, true}) {
          std::vector<double> ref(tc.m, 0.0);
          if (!c_zero) ref = ops.c0;
          tavrel::gemm_row_update_reference(ops.args(tc, ref.data()), mb.lanes);
          std::vector<double> rows = ops.c0;
          tavrel::GemmRowUpdateArgs g = ops.args(tc, rows.data());
          g.c_zero = c_zero;
          const u64 cut1 = tc.m / 3, cut2 = tc.m - tc.m / 5;
          kernels.matvec(g, 0, cut1);
          kernels.matvec(g, cut1, cut2);
          kernels.matvec(g, cut2, tc.m);
          EXPECT_TRUE(bits_equal(rows, ref)) << what << (c_zero ? " from zero" : " reading C");
        }
      }
    }
  }
}

TEST(GemmRowUpdate, TilesOfOneOrTwoLaneGroupsOnARowMajorAEqualTheReference) {
  // Eight and sixteen columns of a row-major A, rows back to back or apart: every row count to 20 (whole
  // micro-tiles, the rows left below them, fewer rows than a tile) and 100, depths around the lane width and 256.
  // A without a zero (the tiles without the skip), or with one exact zero (+0.0 or -0.0) or NaN at the first or
  // the last depth of its first or last row, where B's row is all infinity (a missed zero turns that row of C
  // NaN; the NaN is no zero and reaches C); C read (holding -0.0) or starting at +0.0.
  struct Lone {
    bool last_row, last_depth;
    double value;
  };
  std::vector<Lone> lones = {{false, false, 1.0}};  // 1.0: no zero at all
  for (bool last_row : {false, true})
    for (bool last_depth : {false, true})
      for (double v : {0.0, -0.0, kNaN}) lones.push_back({last_row, last_depth, v});
  std::vector<u64> row_counts;
  for (u64 m = 1; m <= 20; ++m) row_counts.push_back(m);
  row_counts.push_back(100);
  for (u64 n : {8, 16}) {
    for (u64 m : row_counts) {
      for (u64 k : {1, 7, 8, 9, 256}) {
        auto plain = random_values(m * k, 40 + m * 3 + k);
        for (double& x : plain)
          if (x == 0.0) x = 0.25;
        auto c0 = random_values(m * n, 50 + n);
        c0[0] = -0.0;
        for (std::int64_t gap : {0, 3}) {
          const std::int64_t rs = static_cast<std::int64_t>(k) + gap;
          for (const Lone& lone : lones) {
            const u64 i = lone.last_row ? m - 1 : 0, p = lone.last_depth ? k - 1 : 0;
            std::vector<double> a(m * static_cast<u64>(rs), 7.0);
            for (u64 r = 0; r < m; ++r)
              for (u64 q = 0; q < k; ++q) a[r * static_cast<u64>(rs) + q] = plain[r * k + q];
            if (lone.value != 1.0) a[i * static_cast<u64>(rs) + p] = lone.value;
            auto b = random_values(k * n, 60 + k);
            for (u64 j = 0; j < n; ++j) b[p * n + j] = kInf;
            for (bool c_zero : {false, true}) {
              for (const Member& mb : members()) {
                if (!mb.available) continue;
                const tavrel::GemmRowUpdateArgs g{a.data(), rs, 1, b.data(), static_cast<std::int64_t>(n), nullptr,
                                                  static_cast<std::int64_t>(n), m, k, n};
                ASSERT_TRUE(small_product_matches(mb, g, c0, c_zero))
                    << mb.name << " m=" << m << " k=" << k << " n=" << n << " row gap " << gap << " A(" << i << ", "
                    << p << ") = " << lone.value << (c_zero ? " from zero" : " reading C");
              }
            }
          }
        }
      }
    }
  }
}

// While alive (and `on`), this thread's arithmetic takes subnormal inputs as zero; the mode is put back after.
class SubnormalsAsZero {
 public:
  explicit SubnormalsAsZero(bool on) : saved_(_mm_getcsr()) {
    if (on) _mm_setcsr(saved_ | 0x0040u);
  }
  ~SubnormalsAsZero() { _mm_setcsr(saved_); }
  SubnormalsAsZero(const SubnormalsAsZero&) = delete;
  SubnormalsAsZero& operator=(const SubnormalsAsZero&) = delete;

 private:
  unsigned saved_;
};

TEST(GemmRowUpdate, UnpackedTilesSeeALoneZeroOfAWhereverItLies) {
  // One exact zero (or -0.0), or one NaN or subnormal, of an otherwise zero-free A at every position in turn,
  // with B's row at that depth all infinity: the tile holding the zero must skip it (a missed zero turns its row
  // of C NaN), and neither a NaN nor a subnormal is a zero. A laid out row-major with rows back to back or
  // apart, column-major with columns back to back or apart, and with neither stride 1; shapes around the
  // micro-tile's rows and the lane width, with C read and from +0.0.
  struct Shape {
    u64 m, k, n;
  };
  struct Layout {
    const char* name;
    std::int64_t rs, cs;
  };
  const std::vector<Member> all = members();
  const double kSubnormal = std::numeric_limits<double>::denorm_min() * 3;
  const std::vector<Shape> shapes = {{4, 3, 8},   {8, 16, 16}, {8, 11, 24}, {16, 8, 16},
                                     {13, 9, 30}, {12, 1, 12}, {4, 8, 4},   {9, 11, 20},
                                     {1, 5, 9},   {2, 6, 17},  {3, 5, 11},  {5, 7, 13},
                                     {6, 5, 19},  {7, 9, 27},  {15, 6, 21}, {35, 5, 26}, {50, 4, 24},
                                     {3, 9, 8},   {12, 9, 8},  {19, 8, 16}, {5, 17, 16}};
  for (const Shape& s : shapes) {
    const std::vector<Layout> layouts = {{"rows back to back", static_cast<std::int64_t>(s.k), 1},
                                         {"rows apart", static_cast<std::int64_t>(s.k) + 5, 1},
                                         {"columns back to back", 1, static_cast<std::int64_t>(s.m)},
                                         {"columns apart", 1, static_cast<std::int64_t>(s.m) + 3},
                                         {"no unit stride", 2, 2 * static_cast<std::int64_t>(s.m) + 1}};
    auto plain = random_values(s.m * s.k, 70 + s.m * s.k);
    for (double& x : plain)
      if (x == 0.0) x = 0.25;
    const auto c0 = random_values(s.m * s.n, 80 + s.n);
    std::vector<std::vector<double>> b_of_depth;  // B with the row of depth p all infinity
    for (u64 p = 0; p < s.k; ++p) {
      b_of_depth.push_back(random_values(s.k * s.n, 90 + p));
      for (u64 j = 0; j < s.n; ++j) b_of_depth.back()[p * s.n + j] = kInf;
    }
    std::vector<double> want, got;
    for (const Layout& lay : layouts) {
      const u64 span = static_cast<u64>((static_cast<std::int64_t>(s.m) - 1) * lay.rs +
                                        (static_cast<std::int64_t>(s.k) - 1) * lay.cs) + 1;
      std::vector<double> a(span, 7.0);
      for (u64 r = 0; r < s.m; ++r)
        for (u64 q = 0; q < s.k; ++q) a[r * lay.rs + q * lay.cs] = plain[r * s.k + q];
      for (u64 i = 0; i < s.m; ++i) {
        for (u64 p = 0; p < s.k; ++p) {
          const std::vector<double>& b = b_of_depth[p];
          double& at = a[i * lay.rs + p * lay.cs];
          const double kept = at;
          for (double lone : {0.0, -0.0, kNaN, -kInf, -kSubnormal}) {
            at = lone;
            for (const Member& mb : all) {
              if (!mb.available) continue;
              const tavrel::Isa isa = mb.name == "avx512" ? tavrel::Isa::Avx512
                                      : mb.name == "avx2" ? tavrel::Isa::Avx2
                                                          : tavrel::Isa::Baseline;
              for (int mode = 0; mode < (lone == -kSubnormal ? 3 : 2); ++mode) {
                // Modes: C read, C from +0.0, and (a subnormal) C read with subnormal inputs taken as zero,
                // where the subnormal compares equal to 0 and must be skipped like one.
                const bool c_zero = mode == 1;
                SubnormalsAsZero daz(mode == 2);
                want = c0;
                got = c0;
                if (c_zero) std::fill(want.begin(), want.end(), 0.0);
                tavrel::GemmRowUpdateArgs g{a.data(), lay.rs, lay.cs, b.data(), static_cast<std::int64_t>(s.n),
                                            want.data(), static_cast<std::int64_t>(s.n), s.m, s.k, s.n};
                tavrel::gemm_row_update_reference(g, mb.lanes);
                g.c = got.data();
                g.c_zero = c_zero;
                tavrel::kGemmKernels[isa].row_update_small(g);
                ASSERT_TRUE(bits_equal(got, want))
                    << mb.name << " " << lay.name << " m=" << s.m << " k=" << s.k << " n=" << s.n << " A(" << i
                    << ", " << p << ") = " << lone << " mode " << mode;
              }
            }
          }
          at = kept;
        }
      }
    }
  }
}

TEST(GemmRowUpdate, FewRowsAtEveryCountEqualTheReference) {
  // Products of 1 to 7 rows, and the same counts left over below whole micro-tiles (8 + R rows), on the
  // unpacked kernel of every member, A row- and column-major: depths off the passes of four and past the
  // 256-depth gather, columns off the lane width and past a block of C (4096 / R columns). A holds a share of
  // zeros, one depth that is zero (+0.0 and -0.0) in every row, whose row of B is all NaN, a zero in its last
  // row only at depth 0 and a -0.0 in its first row only at the last depth, where B holds NaNs and infinities
  // (in whole lane groups and in the last columns); B holds -0.0 and a subnormal at depth 1; C is read
  // (holding -0.0) or starts at +0.0.
  struct Shape {
    u64 k, n;
  };
  const std::vector<Shape> shapes = {{9, 13}, {300, 37}, {6, 600}, {3, 4100}, {1, 19}, {4, 8}, {11, 3}};
  for (u64 rows = 1; rows < 8; ++rows) {
    for (u64 m : {rows, rows + 8}) {
      for (std::size_t si = 0; si < shapes.size(); ++si) {
        const u64 k = shapes[si].k, n = shapes[si].n;
        const bool transposed = (rows + si) % 2 == 1;
        const std::int64_t rs = transposed ? 1 : static_cast<std::int64_t>(k);
        const std::int64_t cs = transposed ? static_cast<std::int64_t>(m) : 1;
        const auto plain = random_values(m * k, 500 + m * 31 + k, 0.2);
        std::vector<double> a(m * k);
        for (u64 i = 0; i < m; ++i)
          for (u64 p = 0; p < k; ++p) a[i * rs + p * cs] = plain[i * k + p];
        auto b = random_values(k * n, 600 + n);
        const u64 dropped = k / 2;
        if (k >= 3) {
          for (u64 i = 0; i < m; ++i) a[i * rs + dropped * cs] = i % 2 == 0 ? 0.0 : -0.0;
          for (u64 j = 0; j < n; ++j) b[dropped * n + j] = kNaN;
        }
        if (k >= 2) {
          // Depth 0: a zero in the last row only; depth k - 1: -0.0 in the first row only.
          for (u64 i = 0; i < m; ++i) {
            double& first = a[i * rs];
            double& last = a[i * rs + (k - 1) * cs];
            first = i + 1 == m ? 0.0 : first == 0.0 ? 0.5 : first;
            last = i == 0 ? -0.0 : last == 0.0 ? -1.5 : last;
          }
          b[1 % n] = kNaN;
          b[n - 1] = -kInf;
          b[(k - 1) * n] = kInf;
          b[(k - 1) * n + (n - 2) % n] = kNaN;
          b[n + 2 % n] = -0.0;
          b[n + n / 2] = std::numeric_limits<double>::denorm_min() * 5;
        }
        auto c0 = random_values(m * n, 700 + m);
        c0[0] = -0.0;
        c0[(m - 1) * n + n - 1] = -0.0;
        for (bool c_zero : {false, true}) {
          for (const Member& mb : members()) {
            if (!mb.available) continue;
            const tavrel::GemmRowUpdateArgs g{a.data(), rs, cs, b.data(), static_cast<std::int64_t>(n), nullptr,
                                              static_cast<std::int64_t>(n), m, k, n};
            EXPECT_TRUE(small_product_matches(mb, g, c0, c_zero)) << mb.name << " m=" << m << " k=" << k << " n=" << n
                                               << (transposed ? " A column-major" : "")
                                               << (c_zero ? " from zero" : " reading C");
          }
        }
      }
    }
  }
}

TEST(GemmRowUpdate, ReferenceSkipsExactZerosAndKeepsNaNOfA) {
  // A = [[0, 1], [-0, NaN]], B = [[inf, 1], [2, 3]], C = 0: row 0 gets only B row 1, row 1 becomes NaN.
  const double a[] = {0.0, 1.0, -0.0, kNaN};
  const double b[] = {kInf, 1.0, 2.0, 3.0};
  for (const Member& mb : members()) {
    if (!mb.available) continue;
    double c[] = {0.0, 0.0, 0.0, 0.0};
    run_row_update(mb.name, {a, 2, 1, b, 2, c, 2, 2, 2, 2});
    EXPECT_EQ(c[0], 2.0) << mb.name;
    EXPECT_EQ(c[1], 3.0) << mb.name;
    EXPECT_TRUE(std::isnan(c[2]) && std::isnan(c[3])) << mb.name;
  }
}

TEST(GemmRowUpdate, AZeroAmongTheLastDepthsOfAPanelShieldsItsRowFromB) {
  // Row-major A without zeros but one in row 0 at the last depth, where B's row is all infinity: the packed
  // panel must be seen to hold a zero wherever the zero lies (whole vectors of depths, the few past them, a
  // second depth block), or row 0 would turn NaN.
  for (u64 k : {u64{3}, u64{11}, u64{267}}) {
    const u64 m = 16, n = 24;
    auto a = random_values(m * k, 40 + k, 0.0);
    for (double& x : a)
      if (x == 0.0) x = 0.5;
    a[k - 1] = 0.0;
    auto b = random_values(k * n, 50 + k);
    for (u64 j = 0; j < n; ++j) b[(k - 1) * n + j] = kInf;
    const auto c0 = random_values(m * n, 60);
    for (const Member& mb : members()) {
      if (!mb.available) continue;
      std::vector<double> want = c0, got = c0;
      tavrel::GemmRowUpdateArgs g{a.data(), static_cast<std::int64_t>(k), 1, b.data(), static_cast<std::int64_t>(n),
                                  want.data(), static_cast<std::int64_t>(n), m, k, n};
      tavrel::gemm_row_update_reference(g, mb.lanes);
      g.c = got.data();
      run_row_update(mb.name, g);
      EXPECT_TRUE(bits_equal(got, want)) << mb.name << " k=" << k;
      EXPECT_TRUE(std::isfinite(got[0])) << mb.name << " k=" << k;
    }
  }
}

TEST(SimdVecBuffer, CapacityZeroHoldsNoBlockAndOthersAreAligned) {
  tavrel::SimdVec empty = tavrel::SimdVec::with_capacity(0);
  EXPECT_NE(empty.data, nullptr);
  EXPECT_EQ(empty.capacity, 0u);
  empty.release();
  for (u64 n : {1u, 7u, 8u, 1000u}) {
    tavrel::SimdVec v = tavrel::SimdVec::with_capacity(n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data) % 64, 0u);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(v.capacity, n);
    for (u64 i = 0; i < n; ++i) v.data[i] = 1.0;
    v.release();
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.capacity, 0u);
    v.release();  // a second release is harmless
  }
}

}  // namespace
