// Products with a narrow output (1 .. 16 columns: x @ W.T with W's transpose read where it lies, as a linear layer's
// forward reads it, and x @ W) through the matrix routes on every instruction-set path, on the calling thread and
// split, against the row updates one at a time (one column: the dot route's slice dot per element).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "matrix_support.hpp"
#include "platform/cpu.hpp"
#include "simd/gemm.hpp"
#include "simd/slice.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace {

using namespace zuna;
using matrix_test::bits_equal, matrix_test::randv, matrix_test::paths, matrix_test::Forced, matrix_test::kInf;
using u64 = std::uint64_t;
using i64 = std::int64_t;

TEST(MatmulNarrow, EveryWidthOfXTimesWAndXTimesWTransposedHasTheRowUpdateBits) {
  // 100 rows split over the executor from 262,144 multiply-adds on (k of 1,024 from 3 columns, of 255 and 256 from
  // 11); one row, short groups of rows, whole groups and groups with rows left over, depths off and on the lane
  // width. A holds a share of zeros (as after a relu) and a zero in column 0 of every row, where B's row is all
  // infinity.
  for (const Forced& f : paths()) {
    orlix::platform::ScopedCpuFeatures scope(f.features);
    for (u64 n = 1; n <= 16; ++n) {
      for (u64 m : {1, 2, 7, 8, 13, 20, 100}) {
        for (u64 k : {7, 9, 16, 17, 255, 256, 1024}) {
          auto a = randv(m * k, 10 + m + k, 0.3);
          for (u64 i = 0; i < m; ++i) a[i * k] = 0.0;
          auto w = randv(n * k, 20 + n + k);  // W: n rows of k, so B = W.T lies column by column
          for (u64 j = 0; j < n; ++j) w[j * k] = kInf;
          std::vector<double> b_rows(k * n);  // the same B row by row, for x @ W
          for (u64 p = 0; p < k; ++p)
            for (u64 j = 0; j < n; ++j) b_rows[p * n + j] = w[j * k + p];
          const ZunaLayout<2> al{{m, k}, {static_cast<i64>(k), 1}, 0};
          const ZunaLayout<2> cl{{m, n}, {static_cast<i64>(n), 1}, 0};
          const ZunaLayout<2> bt{{k, n}, {1, static_cast<i64>(k)}, 0}, br{{k, n}, {static_cast<i64>(n), 1}, 0};
          std::vector<double> want(m * n, 0.0);
          tavrel::GemmRowUpdateArgs g{a.data(), static_cast<i64>(k), 1, b_rows.data(), static_cast<i64>(n),
                                      want.data(), static_cast<i64>(n), m, k, n};
          tavrel::gemm_row_update_reference(g, f.lanes);
          if (n == 1) {
            // B of one column is column-major too: the dot route, which adds every term (0 times infinity too).
            for (u64 i = 0; i < m; ++i) {
              const tavrel::ConstSlice as(a.data() + i * k, k), bs(w.data(), k);
              want[i] = f.lanes == 8 ? tavrel::tavrel_dot_avx512(as, bs).value()
                        : f.lanes == 4 ? tavrel::tavrel_dot_avx2(as, bs).value()
                                       : tavrel::tavrel_dot_sse2(as, bs).value();
            }
          }
          const std::string what =
              std::string(f.name) + " " + std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n);

          // W.T where it lies (the baseline, which packs nothing, leaves it to the caller's copy: x @ W below).
          if (reads_as_row_major_copies(al, bt, cl)) {
            std::vector<double> c(m * n, -1.0);
            ASSERT_TRUE(matmul_into_as_row_major_copies(MatView{a.data(), a.size(), al},
                                                        MatView{w.data(), w.size(), bt},
                                                        MatViewMut{c.data(), c.size(), cl})
                            .ok());
            EXPECT_TRUE(bits_equal(c, want)) << what << " x @ W.T";
          }

          std::vector<double> c2(m * n, -1.0);
          ASSERT_TRUE(matmul_into(MatView{a.data(), a.size(), al}, MatView{b_rows.data(), b_rows.size(), br},
                                  MatViewMut{c2.data(), c2.size(), cl})
                          .ok());
          EXPECT_TRUE(bits_equal(c2, want)) << what << " x @ W";
        }
      }
    }
  }
}

}  // namespace
