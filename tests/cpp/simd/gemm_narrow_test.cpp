// Narrow products (1 .. 16 columns around the vector members' narrow kernel) through the unpacked and the blocked
// row-update entries of every member, against the row updates one at a time (gemm_row_update_reference).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gemm_support.hpp"
#include "simd/gemm.hpp"
#include "simd/isa.hpp"

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using gemm_test::bits_equal, gemm_test::random_values, gemm_test::kInf, gemm_test::kNaN, gemm_test::Lay,
    gemm_test::name_of;

// A matrix of `rows` x `cols` in a buffer of its own, the doubles between its elements 7.0.
struct Strided {
  std::vector<double> buf;
  i64 rs, cs;
};

Strided lay_out(const std::vector<double>& values, u64 rows, u64 cols, Lay lay) {
  const gemm_test::Layout l = gemm_test::layout_of(rows, cols, lay);
  Strided s{std::vector<double>(l.extent, 7.0), l.rs, l.cs};
  gemm_test::place(values, rows, cols, l, s.buf.data());
  return s;
}

// One product of m x k by k x n on every member and layout. Zeros in A take the masked steps: with `zeros`, A holds
// a share of zeros, a zero in every even row at the first and the last depth, where B's rows are all infinity and
// all NaN (the odd rows take them in), and a NaN; without, A and B hold finite values other than zero. C starts
// with -0.0, and is read or starts at +0.0. B lies row by row (x @ W), column by column (x @ W.T) or with neither
// stride 1.
void check_product(u64 m, u64 k, u64 n, bool zeros) {
  auto a = random_values(m * k, 100 + m * 13 + k, zeros ? 0.2 : 0.0);
  auto b = random_values(k * n, 200 + n * 7 + k);
  if (zeros) {
    for (u64 i = 0; i < m; i += 2) {
      a[i * k] = 0.0;
      a[i * k + k - 1] = i % 4 == 0 ? -0.0 : 0.0;
    }
    a[(m / 2) * k + k / 2] = kNaN;
    for (u64 j = 0; j < n; ++j) {
      b[j] = kInf;
      b[(k - 1) * n + j] = kNaN;
    }
  } else {
    for (double& x : a)
      if (x == 0.0) x = 0.5;
  }
  auto c0 = random_values(m * n, 300 + m + n);
  c0[0] = -0.0;
  for (Lay a_lay : {Lay::RowMajor, Lay::ColMajor}) {
    const Strided as = lay_out(a, m, k, a_lay);
    for (Lay b_lay : {Lay::RowMajor, Lay::ColMajor, Lay::NoUnitStride}) {
      if (a_lay == Lay::ColMajor && b_lay == Lay::NoUnitStride) continue;
      const Strided bs = lay_out(b, k, n, b_lay);
      for (tavrel::Isa isa : tavrel::runnable_isas()) {
        const tavrel::GemmKernels& kernels = tavrel::kGemmKernels[isa];
        const int lanes = static_cast<int>(tavrel::isa_lanes(isa));
        const std::string what = std::string(tavrel::isa_name(isa)) + " m=" + std::to_string(m) + " k=" +
                                 std::to_string(k) + " n=" + std::to_string(n) + " A " + name_of(a_lay) + ", B " +
                                 name_of(b_lay) + (zeros ? ", zeros" : "");
        auto args = [&](std::vector<double>& c, bool c_zero) {
          tavrel::GemmRowUpdateArgs g{as.buf.data(), as.rs, as.cs, bs.buf.data(), bs.rs, c.data(),
                                      static_cast<i64>(n), m, k, n};
          g.b_cs = bs.cs;
          g.c_zero = c_zero;
          return g;
        };
        std::vector<double> want = c0;
        tavrel::gemm_row_update_reference(args(want, false), lanes);
        // The blocked entry reads C and takes B as it lies.
        std::vector<double> got = c0;
        kernels.row_update(args(got, false));
        EXPECT_TRUE(bits_equal(got, want)) << what << " (row_update)";
        // The unpacked entry, reading C and from +0.0, where it may take this B.
        if (b_lay != Lay::RowMajor && !tavrel::narrow_product(m, n, static_cast<unsigned>(lanes))) continue;
        got = c0;
        kernels.row_update_small(args(got, false));
        EXPECT_TRUE(bits_equal(got, want)) << what << " (row_update_small)";
        std::vector<double> from_zero(m * n, 0.0);
        tavrel::gemm_row_update_reference(args(from_zero, false), lanes);
        got = c0;
        kernels.row_update_small(args(got, true));
        EXPECT_TRUE(bits_equal(got, from_zero)) << what << " (row_update_small from +0.0)";
      }
    }
  }
}

TEST(GemmNarrow, EveryWidthDepthAndLayoutEqualsTheRowUpdates) {
  // Widths 1 .. 16 (the narrow ones and their neighbours: one column, whole lane groups), rows around the lane
  // width (one row, a short group, whole groups, a group and one more, 100) and around the most rows that read
  // a B not lying row by row where it lies (16, 17), depths around whole lane groups; the
  // row counts between the widths' multiples at two depths only, to bound the run.
  for (u64 n = 1; n <= 16; ++n)
    for (u64 m : {1, 2, 4, 5, 7, 8, 9, 16, 17, 100})
      for (u64 k : {16, 17, 255, 256, 1024})
        if (m == 1 || m == 7 || m == 8 || m == 100 || k == 17 || k == 256)
          for (bool zeros : {true, false}) check_product(m, k, n, zeros);
  // Deeper than one slab of the copy of a B that does not lie row by row (4,096 depths), and a few depths more;
  // as deep, products of a few rows, which read such a B where it lies.
  for (u64 n : {3, 10})
    for (u64 m : {4, 9, 17})
      for (bool zeros : {true, false}) check_product(m, 4100, n, zeros);
}

// Only the vector members take narrow products, and only those of 2 .. 15 columns that are not whole lane groups.
TEST(GemmNarrow, WhichProductsAreNarrow) {
  EXPECT_TRUE(tavrel::narrow_product(1, 10, 8));
  EXPECT_TRUE(tavrel::narrow_product(100, 2, 8));
  EXPECT_TRUE(tavrel::narrow_product(100, 15, 8));
  EXPECT_TRUE(tavrel::narrow_product(7, 9, 4));
  EXPECT_FALSE(tavrel::narrow_product(100, 1, 8));
  EXPECT_FALSE(tavrel::narrow_product(100, 8, 8));
  EXPECT_FALSE(tavrel::narrow_product(100, 12, 4));
  EXPECT_FALSE(tavrel::narrow_product(100, 16, 8));
  EXPECT_FALSE(tavrel::narrow_product(100, 17, 8));
  EXPECT_FALSE(tavrel::narrow_product(0, 10, 8));
  EXPECT_FALSE(tavrel::narrow_product(100, 10, 2));
}

}  // namespace
