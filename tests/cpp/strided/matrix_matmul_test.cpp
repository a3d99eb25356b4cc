// Matrix product routes against scalar references that spell out each route's order of operations, for every
// instruction-set member this processor has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "matrix_support.hpp"
#include "platform/cpu.hpp"
#include "simd/gemm.hpp"
#include "simd/slice.hpp"
#include "runtime/palvar/thread_state.hpp"
#include "strided/kernels/matrix/detail/packed_split.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace {

using namespace zuna;
using namespace matrix_test;
using orlix::platform::CpuFeatures;
using orlix::platform::ScopedCpuFeatures;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// A matrix stored with arbitrary strides inside a buffer.
struct Mat {
  std::vector<double> buf;
  ZunaLayout<2> l;
  double& at(u64 i, u64 j) { return buf[l.offset + i * l.strides[0] + j * l.strides[1]]; }
  double get(u64 i, u64 j) const { return buf[l.offset + i * l.strides[0] + j * l.strides[1]]; }
  MatView view() const { return MatView{buf.data(), buf.size(), l}; }
  MatViewMut view_mut() { return MatViewMut{buf.data(), buf.size(), l}; }
};

enum class Order { RowMajor, ColMajor, Padded };

Mat make(u64 rows, u64 cols, Order o, u64 seed, double zeros = 0.0) {
  Mat m;
  switch (o) {
    case Order::RowMajor: m.l.strides = {static_cast<i64>(cols), 1}; m.buf.resize(rows * cols); break;
    case Order::ColMajor: m.l.strides = {1, static_cast<i64>(rows)}; m.buf.resize(rows * cols); break;
    case Order::Padded: m.l.strides = {static_cast<i64>(cols + 3), 1}; m.buf.resize(rows * (cols + 3) + 2); m.l.offset = 2; break;
  }
  m.l.shape = {rows, cols};
  if (rows == 1) m.l.strides[0] = 0;
  if (cols == 1) m.l.strides[1] = 0;
  auto v = randv(rows * cols, seed, zeros);
  for (u64 i = 0; i < rows; ++i)
    for (u64 j = 0; j < cols; ++j) m.at(i, j) = v[i * cols + j];
  return m;
}

// Row updates as the axpy routes define them: p ascending, exact zeros skipped, fused on whole lane groups.
std::vector<double> axpy_reference(const Mat& a, const Mat& b, std::vector<double> c, u64 m, u64 k, u64 n, int lanes) {
  const u64 nF = n - n % lanes;
  for (u64 i = 0; i < m; ++i)
    for (u64 p = 0; p < k; ++p) {
      const double av = a.get(i, p);
      if (av == 0.0) continue;
      for (u64 j = 0; j < n; ++j) {
        double& cij = c[i * n + j];
        if (j < nF) cij = std::fma(b.get(p, j), av, cij);
        else { const double prod = b.get(p, j) * av; cij = prod + cij; }
      }
    }
  return c;
}

TEST(MatmulRoutes, AxpyRoutesMatchRowUpdatesBitForBitOnEveryMember) {
  struct Case { u64 m, k, n; Order a; };
  // Small products on the unpacked kernel, thin ones (one row, one column: serial and split; with a column of
  // B, a row-major A takes the dot route, so these run the transposed-A route; 4100 x 300 streams, in bands of
  // up to 512 rows with a last band of 4, and 1100 x 1000 in bands whose depths are handed between threads in
  // turns), products large enough for packing or a split, B of 256 KiB to
  // 1.75 MiB (unpacked serial and in split bands), fewer than 8 rows with a B above 1.75 MiB, and 8 + 5 rows;
  // one or two lane groups of columns on a row-major A, with rows left below whole micro-tiles and fewer rows.
  const std::vector<Case> cases = {{5, 7, 9, Order::RowMajor},      {70, 40, 100, Order::RowMajor},
                                   {64, 64, 64, Order::ColMajor},   {63, 65, 31, Order::ColMajor},
                                   {130, 300, 27, Order::RowMajor}, {1, 5, 3, Order::RowMajor},
                                   {32, 32, 32, Order::RowMajor},   {17, 20, 41, Order::ColMajor},
                                   {1, 600, 300, Order::RowMajor},  {40, 33, 1, Order::ColMajor},
                                   {1030, 300, 1, Order::ColMajor}, {300, 1000, 1, Order::ColMajor},
                                   {4100, 300, 1, Order::ColMajor}, {1100, 1000, 1, Order::ColMajor},
                                   {63, 700, 80, Order::RowMajor},  {20, 300, 401, Order::ColMajor},
                                   {150, 240, 300, Order::RowMajor}, {96, 200, 603, Order::ColMajor},
                                   {43, 1030, 130, Order::RowMajor}, {3, 520, 500, Order::RowMajor},
                                   {7, 300, 1001, Order::ColMajor},  {13, 40, 501, Order::RowMajor},
                                   {100, 256, 8, Order::RowMajor},   {100, 256, 16, Order::RowMajor},
                                   {13, 9, 8, Order::RowMajor},      {5, 7, 16, Order::RowMajor},
                                   {20, 8, 16, Order::RowMajor}};
  for (const Forced& f : paths()) {
    ScopedCpuFeatures scope(f.features);
    for (const Case& tc : cases) {
      Mat a = make(tc.m, tc.k, tc.a, 1 + tc.m, 0.2);
      Mat b = make(tc.k, tc.n, Order::RowMajor, 2 + tc.k);
      if (tc.k > 1) b.at(0, 0) = kInf;  // only reachable through zero entries of A in column 0 -> skipped
      Mat c = make(tc.m, tc.n, Order::RowMajor, 3);
      for (u64 i = 0; i < tc.m; ++i) if (a.get(i, 0) != 0.0) a.at(i, 0) = 0.0;
      const auto want = axpy_reference(a, b, std::vector<double>(tc.m * tc.n, 0.0), tc.m, tc.k, tc.n, f.lanes);
      ASSERT_TRUE(matmul_into(a.view(), b.view(), c.view_mut()).ok());
      EXPECT_TRUE(bits_equal(c.buf, want)) << f.name << " " << tc.m << "x" << tc.k << "x" << tc.n;
      // Accumulating adds the same terms after the values already there.
      Mat c2 = make(tc.m, tc.n, Order::RowMajor, 4);
      const auto want2 = axpy_reference(a, b, c2.buf, tc.m, tc.k, tc.n, f.lanes);
      ASSERT_TRUE(route_matmul(a.view(), b.view(), c2.view_mut(), true).ok());
      EXPECT_TRUE(bits_equal(c2.buf, want2)) << f.name << " accumulate";
    }
  }
}

// The transposed-A matrix x vector product handed over with more threads than blocks: the threads without a block
// ask for halves from the start, so rows change hands in the middle of their depths (C holds the sums).
TEST(MatmulRoutes, HandedMatvecBandsKeepTheBits) {
  for (const Forced& f : paths()) {
    ScopedCpuFeatures scope(f.features);
    for (const u64 block : {512, 160, 64}) {
      const u64 m = 1000, k = 2000;
      Mat a = make(m, k, Order::ColMajor, 11 + block, 0.2);
      Mat b = make(k, 1, Order::RowMajor, 12);
      for (const bool zero_c : {true, false}) {
        Mat c = make(m, 1, Order::RowMajor, 13);
        const auto want = axpy_reference(a, b, zero_c ? std::vector<double>(m, 0.0) : c.buf, m, k, 1, f.lanes);
        const tavrel::GemmRowUpdateArgs g{a.buf.data(), 1, static_cast<i64>(m), b.buf.data(), 1,
                                          c.buf.data(), 1, m, k, 1, zero_c};
        detail::run_handed_matvec(g, block, 8, m * k);
        EXPECT_TRUE(bits_equal(c.buf, want)) << f.name << " blocks of " << block << (zero_c ? "" : " accumulate");
      }
    }
  }
}

TEST(MatmulRoutes, ItemBandsAndWholeRangeGiveTheSameBits) {
  const u64 m = 67, k = 33, n = 29;
  Mat a = make(m, k, Order::RowMajor, 9, 0.1), b = make(k, n, Order::RowMajor, 10);
  MatmulRowsContext ctx{a.buf.data(), b.buf.data(), nullptr, m, k, n, 0, 0, 0, false};
  std::vector<double> whole(m * n, 0.0), items(m * n, 0.0);
  ctx.c = whole.data();
  matmul_axpy_rows4_range(ctx, false, 0, (m + 3) / 4);
  ctx.c = items.data();
  for (u64 t = 0; t < (m + 3) / 4 + 2; ++t) matmul_axpy_rows4(ctx, t);  // items past the end do nothing
  EXPECT_TRUE(bits_equal(whole, items));
}

TEST(MatmulRoutes, DotRouteUsesDotSlicePerElementAndDoesNotSkipZeros) {
  // A = [[0, 1]], B = [[inf, 1], [2, 3]]: row updates skip the zero, dot products meet 0 * inf.
  Mat a{{0.0, 1.0}, {{1, 2}, {0, 1}, 0}};
  Mat b_rm{{kInf, 1.0, 2.0, 3.0}, {{2, 2}, {2, 1}, 0}};
  Mat b_cm{{kInf, 2.0, 1.0, 3.0}, {{2, 2}, {1, 2}, 0}};
  Mat c{{0.0, 0.0}, {{1, 2}, {0, 1}, 0}};
  ASSERT_TRUE(matmul_into(a.view(), b_rm.view(), c.view_mut()).ok());
  EXPECT_EQ(c.buf, (std::vector<double>{2.0, 3.0}));
  ASSERT_TRUE(matmul_into(a.view(), b_cm.view(), c.view_mut()).ok());
  EXPECT_TRUE(std::isnan(c.buf[0]));
  EXPECT_EQ(c.buf[1], 3.0);
  // A larger dot-route product equals dot_slice element by element.
  const u64 m = 9, k = 37, n = 5;
  Mat a2 = make(m, k, Order::RowMajor, 5), b2 = make(k, n, Order::ColMajor, 6), c2 = make(m, n, Order::RowMajor, 7);
  ASSERT_TRUE(matmul_into(a2.view(), b2.view(), c2.view_mut()).ok());
  for (u64 i = 0; i < m; ++i)
    for (u64 j = 0; j < n; ++j) {
      const double* ar = a2.buf.data() + i * k;
      const double* bc = b2.buf.data() + j * k;
      const tavrel::ConstSlice as(ar, k), bs(bc, k);
      const double want = tavrel::slice_kernels().dot(as, bs).value();
      EXPECT_TRUE(same_bits(c2.get(i, j), want));
    }
}

TEST(MatmulRoutes, ExtentOneOperandsFollowTheOrderOfTheRouteTable) {
  // A [2, 1] with row stride 1 is row- and column-major; B [1, 2] with column stride 1 likewise. With a
  // row-major C the dot row wins: the outer product 0 * inf gives NaN instead of skipping.
  Mat a{{0.0, 2.0}, {{2, 1}, {1, 0}, 0}};
  Mat b{{kInf, 1.0}, {{1, 2}, {0, 1}, 0}};
  Mat c{{7.0, 7.0, 7.0, 7.0}, {{2, 2}, {2, 1}, 0}};
  ASSERT_TRUE(is_row_major(a.l) && is_col_major(a.l) && is_row_major(b.l) && is_col_major(b.l));
  ASSERT_TRUE(matmul_into(a.view(), b.view(), c.view_mut()).ok());
  EXPECT_TRUE(std::isnan(c.buf[0]));
  EXPECT_EQ(c.buf[1], 0.0);
  EXPECT_EQ(c.buf[2], kInf);
  EXPECT_EQ(c.buf[3], 2.0);
}

TEST(MatmulRoutes, ColumnMajorAndStridedOutputsEqualTheRowMajorProduct) {
  const u64 m = 20, k = 13, n = 11;
  for (Order ao : {Order::RowMajor, Order::ColMajor, Order::Padded})
    for (Order bo : {Order::RowMajor, Order::ColMajor, Order::Padded}) {
      Mat a = make(m, k, ao, 21), b = make(k, n, bo, 22);
      Mat crm = make(m, n, Order::RowMajor, 23), ccm = make(m, n, Order::ColMajor, 24), cpd = make(m, n, Order::Padded, 25);
      ASSERT_TRUE(matmul_into(a.view(), b.view(), crm.view_mut()).ok());
      ASSERT_TRUE(matmul_into(a.view(), b.view(), ccm.view_mut()).ok());
      ASSERT_TRUE(matmul_into(a.view(), b.view(), cpd.view_mut()).ok());
      for (u64 i = 0; i < m; ++i)
        for (u64 j = 0; j < n; ++j) {
          double s = 0.0;
          for (u64 p = 0; p < k; ++p) s += a.get(i, p) * b.get(p, j);
          EXPECT_NEAR(crm.get(i, j), s, 1e-12);
          EXPECT_NEAR(ccm.get(i, j), s, 1e-12);
          EXPECT_NEAR(cpd.get(i, j), s, 1e-12);
        }
      EXPECT_EQ(cpd.buf[0], make(m, n, Order::Padded, 25).buf[0]);  // the gap before the offset is untouched
    }
}

TEST(MatmulErrors, ShapesStorageAndAliasingInThisOrder) {
  Mat a = make(2, 3, Order::RowMajor, 1), b = make(4, 5, Order::RowMajor, 2), c = make(2, 5, Order::RowMajor, 3);
  auto r = matmul_into(a.view(), b.view(), c.view_mut());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ZunaError::shape_mismatch({2, 3}, {4, 5}));
  // Column-major C: the transposed operands are validated, B's reversed shape first.
  Mat ccm = make(2, 5, Order::ColMajor, 3);
  r = matmul_into(a.view(), b.view(), ccm.view_mut());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ZunaError::shape_mismatch({5, 4}, {3, 2}));
  // Storage: A is reported before C.
  Mat b2 = make(3, 5, Order::RowMajor, 2);
  MatView short_a{a.buf.data(), 5, a.l};
  MatViewMut short_c{c.buf.data(), 9, c.l};
  r = route_matmul(short_a, b2.view(), short_c, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason(), "storage length 5 does not cover layout physical offsets 0..=5");
  r = route_matmul(a.view(), b2.view(), short_c, false);
  EXPECT_EQ(r.error().reason(), "storage length 9 does not cover layout physical offsets 0..=9");
  // Aliasing output.
  MatViewMut alias{c.buf.data(), c.buf.size(), ZunaLayout<2>{{2, 5}, {0, 1}, 0}};
  r = route_matmul(a.view(), b2.view(), alias, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason(), "matmul output layout must not contain zero-stride aliasing");
}

TEST(MatmulErrors, TemporaryRouteRefusesAnOutputOutsideItsStorageWithoutWriting) {
  Mat a = make(3, 2, Order::RowMajor, 1), b = make(2, 4, Order::RowMajor, 2);
  // Neither row- nor column-major (row stride 5, column stride 2) and one element short of its last offset.
  std::vector<double> cbuf(10 + 6, 42.0);
  ZunaLayout<2> cl{{3, 4}, {5, 2}, 0};
  MatViewMut c{cbuf.data(), 15, cl};
  auto r = matmul_into(a.view(), b.view(), c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason(), "storage length 15 does not cover layout physical offsets 0..=16");
  for (double x : cbuf) EXPECT_EQ(x, 42.0);
  // A zero-stride output through the same route is refused too.
  MatViewMut alias{cbuf.data(), cbuf.size(), ZunaLayout<2>{{3, 4}, {0, 2}, 0}};
  r = matmul_into(a.view(), b.view(), alias);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason(), "matmul output layout must not contain zero-stride aliasing");
  for (double x : cbuf) EXPECT_EQ(x, 42.0);
}

TEST(MatmulEdges, EmptyAndZeroDepthProducts) {
  for (Order co : {Order::RowMajor, Order::ColMajor, Order::Padded}) {
    Mat a = make(3, 0, Order::RowMajor, 1), b = make(0, 4, Order::RowMajor, 2), c = make(3, 4, co, 3);
    ASSERT_TRUE(matmul_into(a.view(), b.view(), c.view_mut()).ok());
    for (u64 i = 0; i < 3; ++i) for (u64 j = 0; j < 4; ++j) EXPECT_EQ(c.get(i, j), 0.0);
    Mat c2 = make(3, 4, co, 3);
    const Mat keep = c2;
    ASSERT_TRUE(route_matmul(a.view(), b.view(), c2.view_mut(), true).ok());
    EXPECT_EQ(c2.buf, keep.buf);
  }
  Mat a = make(0, 3, Order::RowMajor, 1), b = make(3, 4, Order::RowMajor, 2), c = make(0, 4, Order::RowMajor, 3);
  EXPECT_TRUE(matmul_into(a.view(), b.view(), c.view_mut()).ok());
}

// --- blocked kernel -----------------------------------------------------------------------------------------------

// The rounding of gemm_blocked's strategies: dense -> every step fused; otherwise fused below n - n mod W,
// twice rounded after; only the column update with C row stride < n skips zeros (not exercised here).
std::vector<double> blocked_reference(const Mat& a, const Mat& b, std::vector<double> c, u64 m, u64 k, u64 n,
                                      bool dense, int lanes) {
  const u64 nF = dense ? n : n - n % lanes;
  for (u64 i = 0; i < m; ++i)
    for (u64 j = 0; j < n; ++j) {
      double s = c[i * n + j];
      for (u64 p = 0; p < k; ++p) {
        if (j < nF) s = std::fma(a.get(i, p), b.get(p, j), s);
        else { const double prod = a.get(i, p) * b.get(p, j); s = prod + s; }
      }
      c[i * n + j] = s;
    }
  return c;
}

TEST(GemmBlocked, StrategiesMatchTheirRoundingOnEveryMember) {
  struct Case { u64 m, k, n; bool dense; i64 a_cs_zero; };
  // dense: tile path; non-dense A (transposed) with m >= 128: packed panel; m < 128: rank-one updates.
  const std::vector<Case> cases = {{50, 40, 40, true, 0},  {47, 40, 40, true, 0},  {40, 40, 40, true, 0},
                                   {70, 33, 21, true, 0},  {200, 9, 11, false, 0}, {100, 7, 13, false, 0},
                                   {130, 5, 3, false, 0},  {96, 1, 17, false, 0}};
  for (const Forced& f : paths()) {
    ScopedCpuFeatures scope(f.features);
    for (const Case& tc : cases) {
      Mat a = make(tc.m, tc.k, tc.dense ? Order::RowMajor : Order::ColMajor, 31 + tc.m, 0.1);
      Mat b = make(tc.k, tc.n, Order::RowMajor, 32);
      std::vector<double> c = randv(tc.m * tc.n, 33);
      const auto want = blocked_reference(a, b, c, tc.m, tc.k, tc.n, tc.dense, f.lanes);
      MatmulDims d{tc.m, tc.k, tc.n, a.l.strides[0], a.l.strides[1], b.l.strides[0], b.l.strides[1],
                   static_cast<i64>(tc.n), 1, 0, 0, 0};
      gemm_blocked(a.buf.data(), b.buf.data(), c.data(), 0, tc.m, d);
      EXPECT_TRUE(bits_equal(c, want)) << f.name << " m=" << tc.m << " k=" << tc.k << " n=" << tc.n;
      // Row ranges split in blocks of 32 give the same bits.
      std::vector<double> c2 = randv(tc.m * tc.n, 33);
      for (u64 r = 0; r < tc.m; r += 32) gemm_blocked(a.buf.data(), b.buf.data(), c2.data(), r, std::min(r + 32, tc.m), d);
      EXPECT_TRUE(bits_equal(c2, want));
    }
  }
}

TEST(GemmBlocked, ZeroTimesInfinityGivesNaNExceptInTheNarrowRowStrideColumnUpdate) {
  // C row stride 3 < n = 4 (rows overlap their neighbours' storage are not written by this 1-row test).
  const double a[] = {0.0, 0.0};
  const double b[] = {kInf, 1.0, 1.0, 1.0};
  double c_narrow[4] = {0, 0, 0, 0};
  MatmulDims d{1, 1, 4, 1, 1, 4, 1, 3, 1, 0, 0, 0};
  gemm_blocked(a, b, c_narrow, 0, 1, d);
  EXPECT_EQ(c_narrow[0], 0.0);
  double c_wide[8] = {};
  MatmulDims d2{2, 1, 4, 1, 1, 4, 1, 4, 1, 0, 0, 0};  // dense? a_rs = 1 = k, a_cs = 1: dense -> tile, no skip
  gemm_blocked(a, b, c_wide, 0, 2, d2);
  EXPECT_TRUE(std::isnan(c_wide[0]));
  EXPECT_TRUE(std::isnan(c_wide[4]));
}

// --- batched and accumulating ----------------------------------------------------------------------------------------

TEST(BatchedMatmul, BroadcastBatchesAndShapeErrors) {
  const u64 m = 3, k = 4, n = 2;
  std::vector<double> a = randv(m * k, 1), b = randv(5 * k * n, 2), c(5 * m * n, 0.0);
  ZunaView<3> av{a.data(), a.size(), {{1, m, k}, {0, (i64)k, 1}, 0}};
  ZunaView<3> bv{b.data(), b.size(), {{5, k, n}, {(i64)(k * n), (i64)n, 1}, 0}};
  ZunaViewMut<3> cv{c.data(), c.size(), {{5, m, n}, {(i64)(m * n), (i64)n, 1}, 0}};
  ASSERT_TRUE(batched_matmul(av, bv, cv).ok());
  for (u64 bi = 0; bi < 5; ++bi) {
    std::vector<double> ci(m * n, 0.0);
    MatViewMut civ{ci.data(), ci.size(), {{m, n}, {(i64)n, 1}, 0}};
    ASSERT_TRUE(matmul_into(MatView{a.data(), a.size(), {{m, k}, {(i64)k, 1}, 0}},
                            MatView{b.data(), b.size(), {{k, n}, {(i64)n, 1}, bi * k * n}}, civ).ok());
    for (u64 e = 0; e < m * n; ++e) EXPECT_TRUE(same_bits(c[bi * m * n + e], ci[e]));
  }
  // bA = 2, bB = 3, bC = 3: the full three-extent shapes are reported.
  std::vector<double> big(100, 1.0);
  ZunaView<3> a2{big.data(), 100, {{2, 2, 2}, {4, 2, 1}, 0}};
  ZunaView<3> b2{big.data(), 100, {{3, 2, 2}, {4, 2, 1}, 0}};
  ZunaViewMut<3> c2{big.data(), 100, {{3, 2, 2}, {4, 2, 1}, 0}};
  auto r = batched_matmul(a2, b2, c2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ZunaError::shape_mismatch({2, 2, 2}, {3, 2, 2}));
}

TEST(BatchedMatmul, ItemRunStopsAtTheFirstFailingBatch) {
  // A C whose column stride is 0 passes the rank-3 storage test but every batch refuses it; the item run
  // reports the error once and the other batches skip their work.
  std::vector<double> a = randv(4 * 2 * 3, 1), b = randv(3 * 4, 2), c(4 * 10, 5.0);
  ZunaView<3> av{a.data(), a.size(), {{4, 2, 3}, {6, 3, 1}, 0}};
  ZunaView<3> bv{b.data(), b.size(), {{1, 3, 4}, {0, 4, 1}, 0}};
  ZunaViewMut<3> cv{c.data(), c.size(), {{4, 2, 4}, {10, 1, 0}, 0}};
  auto r = batched_matmul(av, bv, cv);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason(), "matmul output layout must not contain zero-stride aliasing");
  for (double x : c) EXPECT_EQ(x, 5.0);
}

TEST(BatchedMatmul, OverlappingOutputBatchesRunInOrderSoLaterBatchesWin) {
  const u64 m = 2, k = 2, n = 2;
  std::vector<double> a = {1, 0, 0, 1, 2, 0, 0, 2}, b = {1, 2, 3, 4}, c(6, 0.0);
  ZunaView<3> av{a.data(), a.size(), {{2, m, k}, {4, 2, 1}, 0}};
  ZunaView<3> bv{b.data(), b.size(), {{1, k, n}, {0, 2, 1}, 0}};
  ZunaViewMut<3> cv{c.data(), c.size(), {{2, m, n}, {2, 2, 1}, 0}};  // batch 1 starts at row 1 of batch 0
  ASSERT_TRUE(batched_matmul(av, bv, cv).ok());
  EXPECT_EQ(c, (std::vector<double>{1, 2, 2, 4, 6, 8}));
}

TEST(MatmulAccumulate, EveryOutputLayoutAccumulatesLikeARowMajorOne) {
  const u64 m = 5, k = 3, n = 4;
  auto a = randv(m * k, 1), b = randv(k * n, 2);
  orlix::Layout al(orlix::ShapeVec{m, k}, orlix::ShapeVec{k, 1}, 0), bl(orlix::ShapeVec{k, n}, orlix::ShapeVec{n, 1}, 0);
  auto c0 = randv(m * n, 3);
  std::vector<double> crm = c0;
  orlix::Layout crl(orlix::ShapeVec{m, n}, orlix::ShapeVec{n, 1}, 0);
  ASSERT_TRUE(matmul_accumulate_dispatch(al, a.data(), a.size(), bl, b.data(), b.size(), crl, crm.data(), crm.size()).ok());
  // The same values held with row stride n + 2 and column stride 1, then with strides (1, 2m)... one padded.
  std::vector<double> cpd(m * (n + 2), -1.0);
  for (u64 i = 0; i < m; ++i) for (u64 j = 0; j < n; ++j) cpd[i * (n + 2) + j] = c0[i * n + j];
  orlix::Layout cpl(orlix::ShapeVec{m, n}, orlix::ShapeVec{n + 2, 1}, 0);
  ASSERT_TRUE(matmul_accumulate_dispatch(al, a.data(), a.size(), bl, b.data(), b.size(), cpl, cpd.data(), cpd.size()).ok());
  for (u64 i = 0; i < m; ++i) {
    for (u64 j = 0; j < n; ++j) EXPECT_TRUE(same_bits(cpd[i * (n + 2) + j], crm[i * n + j]));
    EXPECT_EQ(cpd[i * (n + 2) + n], -1.0);
  }
  // k = 0 leaves C unchanged; a rank-3 layout is refused by the conversion.
  orlix::Layout a0(orlix::ShapeVec{m, 0}, orlix::ShapeVec{0, 1}, 0), b0(orlix::ShapeVec{0, n}, orlix::ShapeVec{n, 1}, 0);
  std::vector<double> keep = c0;
  ASSERT_TRUE(matmul_accumulate_dispatch(a0, a.data(), 0, b0, b.data(), 0, crl, keep.data(), keep.size()).ok());
  EXPECT_EQ(keep, c0);
  orlix::Layout r3(orlix::ShapeVec{1, m, k}, orlix::ShapeVec{m * k, k, 1}, 0);
  auto r = matmul_accumulate_dispatch(r3, a.data(), a.size(), bl, b.data(), b.size(), crl, keep.data(), keep.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason(), "orlix rank 3 exceeds zuna const rank 2");
}

}  // namespace

namespace {

TEST(MatmulSplit, SplitProductsEqualTheSerialRowUpdatesAtTheThresholds) {
  struct Case { u64 m, k, n; Order a; Order b; };
  // 63 rows never split; 64x64x64 = 262,144 splits; 64x64x63 does not; general and dot routes too.
  const std::vector<Case> cases = {{63, 100, 100, Order::RowMajor, Order::RowMajor},
                                   {64, 64, 64, Order::RowMajor, Order::RowMajor},
                                   {64, 64, 63, Order::RowMajor, Order::RowMajor},
                                   {130, 70, 90, Order::ColMajor, Order::RowMajor},
                                   {200, 40, 50, Order::Padded, Order::RowMajor},
                                   {100, 60, 70, Order::RowMajor, Order::ColMajor},
                                   {97, 50, 60, Order::RowMajor, Order::Padded}};
  for (const Case& tc : cases) {
    Mat a = make(tc.m, tc.k, tc.a, 41, 0.05), b = make(tc.k, tc.n, tc.b, 42);
    Mat c = make(tc.m, tc.n, Order::RowMajor, 43);
    ASSERT_TRUE(matmul_into(a.view(), b.view(), c.view_mut()).ok());
    // Serial: the same product run inside an indexed region never splits.
    Mat c_serial = make(tc.m, tc.n, Order::RowMajor, 44);
    {
      palvar::RegionScope region;
      ASSERT_TRUE(matmul_into(a.view(), b.view(), c_serial.view_mut()).ok());
    }
    EXPECT_TRUE(bits_equal(c.buf, c_serial.buf)) << tc.m << "x" << tc.k << "x" << tc.n;
  }
}

TEST(MatmulSplit, BatchItemsOnTheCallingThreadAndOverTheExecutorAgree) {
  for (u64 batches : {1023u, 1024u}) {
    const u64 m = 3, k = 4, n = 5;
    auto a = randv(batches * m * k, 1), b = randv(batches * k * n, 2);
    std::vector<double> c(batches * m * n, -1.0);
    ZunaView<3> av{a.data(), a.size(), {{batches, m, k}, {(i64)(m * k), (i64)k, 1}, 0}};
    ZunaView<3> bv{b.data(), b.size(), {{batches, k, n}, {(i64)(k * n), (i64)n, 1}, 0}};
    ZunaViewMut<3> cv{c.data(), c.size(), {{batches, m, n}, {(i64)(m * n), (i64)n, 1}, 0}};
    ASSERT_TRUE(batched_matmul(av, bv, cv).ok());
    for (u64 bi = 0; bi < batches; bi += 97) {
      std::vector<double> ci(m * n, 0.0);
      ASSERT_TRUE(matmul_into(MatView{a.data(), a.size(), {{m, k}, {(i64)k, 1}, bi * m * k}},
                              MatView{b.data(), b.size(), {{k, n}, {(i64)n, 1}, bi * k * n}},
                              MatViewMut{ci.data(), ci.size(), {{m, n}, {(i64)n, 1}, 0}}).ok());
      for (u64 e = 0; e < m * n; ++e) ASSERT_TRUE(same_bits(c[bi * m * n + e], ci[e]));
    }
  }
}

}  // namespace
