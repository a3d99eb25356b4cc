// Products large enough to be split over the executor: the axpy routes share one packed copy of B between the
// parts, which take tiles of C from a common counter. Whatever tiles a part gets, the result must be the bits
// of the one-row-update-at-a-time reference for the member in use, on every forced instruction set.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "matrix_support.hpp"
#include "platform/cpu.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/thread_state.hpp"
#include "strided/kernels/matrix/detail/parallel.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace {

using namespace zuna;
using namespace matrix_test;
using orlix::platform::CpuFeatures;
using orlix::platform::ScopedCpuFeatures;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// A(i, p) of a row-major (or, transposed, column-major) m x k buffer.
double a_at(const std::vector<double>& a, bool col_major, u64 m, u64 k, u64 i, u64 p) {
  return col_major ? a[p * m + i] : a[i * k + p];
}

// C := A x B as row updates: p ascending, exact zeros of A skipped, fused on whole lane groups.
std::vector<double> reference(const std::vector<double>& a, bool col_major, const std::vector<double>& b, u64 m,
                              u64 k, u64 n, int lanes, std::vector<double> c = {}) {
  if (c.empty()) c.assign(m * n, 0.0);
  const u64 nF = n - n % lanes;
  for (u64 i = 0; i < m; ++i)
    for (u64 p = 0; p < k; ++p) {
      const double av = a_at(a, col_major, m, k, i, p);
      if (av == 0.0) continue;
      for (u64 j = 0; j < n; ++j) {
        double& cij = c[i * n + j];
        if (j < nF) {
          cij = std::fma(b[p * n + j], av, cij);
        } else {
          const double prod = b[p * n + j] * av;
          cij = prod + cij;
        }
      }
    }
  return c;
}

void product(const std::vector<double>& a, bool col_major, const std::vector<double>& b, std::vector<double>& c,
             u64 m, u64 k, u64 n) {
  const ZunaLayout<2> al = col_major ? ZunaLayout<2>{{m, k}, {1, static_cast<i64>(m)}, 0}
                                     : ZunaLayout<2>{{m, k}, {static_cast<i64>(k), 1}, 0};
  const ZunaLayout<2> bl{{k, n}, {static_cast<i64>(n), 1}, 0};
  const ZunaLayout<2> cl{{m, n}, {static_cast<i64>(n), 1}, 0};
  ASSERT_TRUE(matmul_into(MatView{a.data(), a.size(), al}, MatView{b.data(), b.size(), bl},
                          MatViewMut{c.data(), c.size(), cl})
                  .ok());
}

struct SplitCase {
  u64 m, k, n;
  bool a_col_major;
  double zeros;
};

TEST(MatmulSplitPacked, AxpyRoutesGiveTheRowUpdateBitsOnEveryPath) {
  // Row counts off and on the 96-row tiles, depths across the 256 block, widths with and without lane tails,
  // below one lane group, and rows of A that are all zero; B up to 1.75 MiB (bands of rows on the unpacked
  // kernel) and past it or with more than 512 rows (packed tiles), and so wide that its columns are packed and
  // run in several ranges; a tall one whose tiles hold more panels than one packing unit.
  const std::vector<SplitCase> cases = {
      {64, 64, 64, false, 0.0},     {64, 64, 64, true, 0.0},    {300, 270, 203, false, 0.05},
      {257, 513, 97, true, 0.3},    {100, 2700, 3, false, 0.1}, {193, 80, 1000, false, 1.0},
      {640, 33, 130, true, 0.02},   {70, 3000, 7, true, 0.0},   {200, 520, 263, false, 0.05},
      {100, 300, 800, true, 0.3},   {70, 240, 1003, false, 1.0}, {97, 256, 512, false, 0.0},
      {150, 520, 450, false, 0.05}, {600, 300, 200, true, 0.5},  {64, 260, 6603, false, 0.3},
      {1200, 40, 2100, false, 0.05},
      // The products of an encoder layer's step (512 tokens, width 128, hidden 512): bands of rows dealt out
      // evenly over the workers, A row-major (dY @ W) or column-major (dY.T @ X).
      {512, 128, 128, false, 0.05}, {512, 512, 128, false, 0.0},  {128, 512, 128, true, 0.1},
      {512, 512, 128, true, 0.02},  {512, 128, 512, false, 0.0},
  };
  for (const SplitCase& tc : cases) {
    const auto a = randv(tc.m * tc.k, 5 + tc.m, tc.zeros);
    auto b = randv(tc.k * tc.n, 7 + tc.n);
    // Non-finite values of B behind exact zeros of A must not reach C.
    b[0] = kInf;
    b[b.size() - 1] = kNaN;
    for (const Forced& f : paths()) {
      ScopedCpuFeatures forced(f.features);
      const auto want = reference(a, tc.a_col_major, b, tc.m, tc.k, tc.n, f.lanes);
      std::vector<double> got(tc.m * tc.n, 7.0);  // the product overwrites whatever C held
      product(a, tc.a_col_major, b, got, tc.m, tc.k, tc.n);
      EXPECT_TRUE(bits_equal(got, want)) << f.name << " " << tc.m << "x" << tc.k << "x" << tc.n
                                         << (tc.a_col_major ? " A column-major" : "");
    }
  }
}

TEST(MatmulSplitPacked, AZeroInALaterRowBlockAndDepthBlockShieldsItsRow) {
  // The one zero of A (row 150, depth 290: the second row block of the packed tiles, the second depth block)
  // must be seen by every tile of that block, where B's row 290 is all infinity.
  const u64 m = 200, k = 300, n = 800;
  auto a = randv(m * k, 21, 0.0);
  for (double& x : a)
    if (x == 0.0) x = 0.25;
  a[150 * k + 290] = 0.0;
  auto b = randv(k * n, 22);
  for (u64 j = 0; j < n; ++j) b[290 * n + j] = kInf;
  for (const Forced& f : paths()) {
    ScopedCpuFeatures forced(f.features);
    const auto want = reference(a, false, b, m, k, n, f.lanes);
    std::vector<double> got(m * n, 7.0);
    product(a, false, b, got, m, k, n);
    EXPECT_TRUE(bits_equal(got, want)) << f.name;
    EXPECT_TRUE(std::isfinite(got[150 * n])) << f.name;
  }
}

TEST(MatmulSplitPacked, AccumulatingProductsAddOntoWhatCHolds) {
  // C += A x B keeps C's values (including -0.0, which adding nothing must not turn into +0.0) as the start of
  // every element's steps.
  const u64 m = 150, k = 90, n = 101;
  const auto a = randv(m * k, 3, 0.5), b = randv(k * n, 4);
  auto c0 = randv(m * n, 5);
  c0[0] = -0.0;
  std::vector<double> a_zero_row0 = a;
  for (u64 p = 0; p < k; ++p) a_zero_row0[p] = 0.0;  // row 0 of A all zero: C row 0 stays as it was
  for (const Forced& f : paths()) {
    ScopedCpuFeatures forced(f.features);
    const auto want = reference(a_zero_row0, false, b, m, k, n, f.lanes, c0);
    std::vector<double> got = c0;
    const ZunaLayout<2> al{{m, k}, {static_cast<i64>(k), 1}, 0};
    const ZunaLayout<2> bl{{k, n}, {static_cast<i64>(n), 1}, 0};
    const ZunaLayout<2> cl{{m, n}, {static_cast<i64>(n), 1}, 0};
    ASSERT_TRUE(route_matmul(MatView{a_zero_row0.data(), a.size(), al}, MatView{b.data(), b.size(), bl},
                             MatViewMut{got.data(), got.size(), cl}, true)
                    .ok());
    EXPECT_TRUE(bits_equal(got, want)) << f.name;
    EXPECT_TRUE(std::signbit(got[0])) << f.name;
  }
}

TEST(MatmulSplitPacked, StacksOfProductsGiveEachItemItsRowUpdateBits) {
  // Stacks below the parallel item threshold on the axpy routes run as one list of jobs: items that split as
  // bands on the unpacked kernel or as packed products when B outgrows the second-level cache (parts going on
  // from one item's tiles to the next, B's packing space reused by later items), the others one after another
  // on this thread. Two items, and more items than packing slots; B shared by every item or one per item; A
  // row- or column-major; items below the split size (unpacked up to 1.75 MiB of B); items cut into several
  // bands each, the last one shorter than a register block (12 items of 70 rows).
  struct StackCase {
    u64 items, m, k, n;
    bool a_col_major, shared_b;
    double zeros;
  };
  const std::vector<StackCase> cases = {
      {2, 100, 70, 90, false, false, 0.1},  {20, 64, 64, 64, true, false, 0.0},
      {13, 130, 40, 77, false, true, 0.3},  {6, 97, 300, 50, true, true, 0.05},
      {3, 70, 300, 200, false, false, 0.1}, {12, 64, 200, 180, true, false, 0.05},
      {30, 7, 9, 11, false, false, 0.2},    {5, 63, 64, 64, true, true, 0.1},
      {9, 1, 40, 33, false, false, 0.0},    {4, 70, 20, 1, true, false, 0.2},
      {3, 70, 40, 5800, false, false, 0.5}, {11, 64, 24, 9700, true, false, 0.9},
      {4, 40, 300, 400, false, true, 0.1},  {12, 70, 200, 180, false, false, 0.05},
  };
  for (const StackCase& tc : cases) {
    const u64 a_item = tc.m * tc.k, b_item = tc.k * tc.n, c_item = tc.m * tc.n;
    const auto a = randv(tc.items * a_item, 11 + tc.items, tc.zeros);
    auto b = randv((tc.shared_b ? 1 : tc.items) * b_item, 13 + tc.n);
    b[0] = kInf;  // met only by exact zeros of A, or it spreads
    const ZunaLayout<3> al = tc.a_col_major
                                 ? ZunaLayout<3>{{tc.items, tc.m, tc.k}, {static_cast<i64>(a_item), 1, static_cast<i64>(tc.m)}, 0}
                                 : ZunaLayout<3>{{tc.items, tc.m, tc.k}, {static_cast<i64>(a_item), static_cast<i64>(tc.k), 1}, 0};
    const ZunaLayout<3> bl{{tc.shared_b ? 1 : tc.items, tc.k, tc.n},
                           {static_cast<i64>(tc.shared_b ? 0 : b_item), static_cast<i64>(tc.n), 1}, 0};
    const ZunaLayout<3> cl{{tc.items, tc.m, tc.n}, {static_cast<i64>(c_item), static_cast<i64>(tc.n), 1}, 0};
    for (const Forced& f : paths()) {
      ScopedCpuFeatures forced(f.features);
      std::vector<double> c(tc.items * c_item, 7.0);
      ASSERT_TRUE(batched_matmul(ZunaView<3>{a.data(), a.size(), al}, ZunaView<3>{b.data(), b.size(), bl},
                                 ZunaViewMut<3>{c.data(), c.size(), cl})
                      .ok());
      for (u64 item = 0; item < tc.items; ++item) {
        const std::vector<double> ai(a.begin() + item * a_item, a.begin() + (item + 1) * a_item);
        const u64 bi = tc.shared_b ? 0 : item;
        const std::vector<double> bv(b.begin() + bi * b_item, b.begin() + (bi + 1) * b_item);
        const std::vector<double> got(c.begin() + item * c_item, c.begin() + (item + 1) * c_item);
        EXPECT_TRUE(bits_equal(got, reference(ai, tc.a_col_major, bv, tc.m, tc.k, tc.n, f.lanes)))
            << f.name << " item " << item << " of " << tc.items << ", " << tc.m << "x" << tc.k << "x" << tc.n;
      }
    }
  }
}

TEST(MatmulSplitPacked, DeepProductsTakenInSeveralSlabsEqualTheSerialKernel) {
  // B packed and consumed in several slabs in turn: ranges of depths at full width (9,000 and 18,000 deep),
  // and ranges of columns at full depth taking turns in two slots (4,000 deep; the last range narrower than the
  // others, with columns past the last lane group).
  struct Deep {
    u64 m, k, n;
  };
  for (const Deep& d : {Deep{64, 9000, 1000}, Deep{64, 18000, 520}, Deep{64, 4000, 1003}}) {
    const u64 m = d.m, k = d.k, n = d.n;
    const auto a = randv(m * k, 1, 0.01), b = randv(k * n, 2);
    for (bool col_major : {false, true}) {
      std::vector<double> serial(m * n);
      {
        palvar::RegionScope region;  // inside a region the product runs on this thread, unsplit
        product(a, col_major, b, serial, m, k, n);
      }
      // A few times over: a range whose slot is still read by an older one must not be packed into it,
      // whichever part runs late.
      for (int round = 0; round < 4; ++round) {
        std::vector<double> split(m * n);
        product(a, col_major, b, split, m, k, n);
        EXPECT_TRUE(bits_equal(split, serial)) << (col_major ? "A column-major " : "A row-major ") << k;
      }
    }
  }
}

TEST(MatmulSplitPacked, ColumnMajorBIsPackedWhereItLiesWithTheBitsOfItsRowMajorCopy) {
  // x @ W.T: B a transposed view (column-major), A row- or column-major, read where they lie on every path: tiny and
  // thin products on this thread (whose copies' products run unpacked), one past the unpacked kernels' size on this
  // thread, products of 8 rows or more with a small B (run on this thread on a copy of B it turns over), split
  // products whose copies' products run in unpacked bands (run there on copies of B that each thread turns over
  // itself) or on packed tiles with kept rows of A, a product so wide that it runs as ranges of its columns, one so
  // deep that it runs in several slabs of depths, nested calls (on this thread), and products of fewer than 8 rows,
  // one row included (B turned over in registers: columns off the groups held at once, fewer than one lane group,
  // depths past one block of A's values and off whole lane groups). The bits must be those of the product of B's
  // row-major copy; the baseline member, which packs nothing, leaves the copy to the caller.
  struct ColumnsCase {
    u64 m, k, n;
    bool a_col_major;
    double zeros;
    bool nested;
  };
  const std::vector<ColumnsCase> cases = {
      {5, 7, 6, false, 0.2, false},        {20, 70, 41, true, 0.1, false},      {2, 400, 500, false, 0.0, false},
      {40, 500, 523, false, 0.1, false},   {40, 500, 523, true, 0.0, false},    {128, 128, 128, false, 0.1, false},
      {300, 500, 530, false, 0.05, false}, {257, 520, 450, true, 0.3, false},   {64, 260, 6603, false, 0.3, false},
      {64, 9000, 1000, false, 0.01, false}, {65, 500, 530, false, 0.1, true},   {130, 70, 347, true, 0.2, true},
      {3, 300, 131, true, 0.3, false},     {4, 600, 260, false, 0.5, false},    {7, 41, 3, false, 0.2, false},
      {6, 257, 1030, true, 0.0, false},    {1, 300, 131, false, 0.3, false},    {1, 9, 5, true, 0.0, false},
      {1, 600, 1030, false, 0.0, true},
      // Split where the copy's product runs in unpacked bands: in tiles of rows by strips of columns that each
      // thread turns over itself, k and n off whole lane groups (the last strip ends in the lane tail), A
      // column-major, a tall product (one strip: all of B), strips kept small by a large B; and on this thread on
      // turned copies of B's strips (below the split size, and nested; one strip or several), or, with too many rows
      // of A for that, on the blocked kernel packing B from its columns.
      {100, 131, 77, true, 0.2, false},    {700, 45, 83, false, 0.1, false},   {144, 256, 256, false, 0.05, false},
      {96, 96, 96, false, 0.0, true},      {63, 130, 66, false, 0.1, false},   {8, 9, 5, true, 0.3, false},
      {64, 520, 300, true, 0.1, false},    {16, 300, 250, false, 0.2, false},  {300, 500, 530, false, 0.05, true},
      // x @ W.T of an encoder layer's step: one strip of all of B or two, blocks of rows dealt out evenly; and strips
      // kept to half a second-level cache of B.
      {512, 128, 128, false, 0.05, false}, {512, 128, 512, false, 0.0, false}, {512, 512, 128, false, 0.1, false},
      {200, 400, 450, false, 0.05, false}, {300, 448, 448, true, 0.0, false},
  };
  for (const ColumnsCase& tc : cases) {
    const auto a = randv(tc.m * tc.k, 31 + tc.m, tc.zeros);
    auto b = randv(tc.k * tc.n, 37 + tc.n);
    b[0] = kInf;  // met only by exact zeros of A, or it spreads
    b[b.size() - 1] = kNaN;
    std::vector<double> b_cols(tc.k * tc.n);
    for (u64 p = 0; p < tc.k; ++p)
      for (u64 j = 0; j < tc.n; ++j) b_cols[j * tc.k + p] = b[p * tc.n + j];
    const ZunaLayout<2> al = tc.a_col_major ? ZunaLayout<2>{{tc.m, tc.k}, {1, static_cast<i64>(tc.m)}, 0}
                                            : ZunaLayout<2>{{tc.m, tc.k}, {static_cast<i64>(tc.k), 1}, 0};
    const ZunaLayout<2> bl{{tc.k, tc.n}, {static_cast<i64>(tc.n), 1}, 0};
    const ZunaLayout<2> bl_cols{{tc.k, tc.n}, {1, static_cast<i64>(tc.k)}, 0};
    const ZunaLayout<2> cl{{tc.m, tc.n}, {static_cast<i64>(tc.n), 1}, 0};
    const MatView av{a.data(), a.size(), al}, bv{b.data(), b.size(), bl};
    const MatView bv_cols{b_cols.data(), b_cols.size(), bl_cols};
    const std::string what = std::to_string(tc.m) + "x" + std::to_string(tc.k) + "x" + std::to_string(tc.n) +
                             (tc.a_col_major ? " A column-major" : "") + (tc.nested ? " nested" : "");
    for (const Forced& f : paths()) {
      ScopedCpuFeatures forced(f.features);
      std::optional<palvar::RegionScope> region;
      if (tc.nested) region.emplace();
      std::vector<double> want(tc.m * tc.n, 7.0), got(tc.m * tc.n, 7.0);
      ASSERT_TRUE(matmul_into(av, bv, MatViewMut{want.data(), want.size(), cl}).ok());
      const MatViewMut cv{got.data(), got.size(), cl};
      const bool reads = reads_as_row_major_copies(av.layout, bv_cols.layout, cv.layout);
      EXPECT_EQ(reads, f.lanes > 2) << f.name << " " << what;
      if (!reads) continue;
      ASSERT_TRUE(matmul_into_as_row_major_copies(av, bv_cols, cv).ok());
      EXPECT_TRUE(bits_equal(got, want)) << f.name << " " << what;
    }
  }
}

TEST(ClaimedTiles, EveryTileRunsOnceOnAThreadWhoseOwnStateItSees) {
  // Tile counts below, at and past the call's threads and runs (runs follow the processor a thread is on, so two
  // threads may share one), one thread per worker or not, and nested (all tiles on this thread). Each tile runs
  // exactly once, with the state `make_local` made on the thread that runs it, made once per thread.
  for (const u64 tiles : {1, 2, 7, 8, 9, 10, 86, 1000}) {
    for (const bool one_per_worker : {false, true}) {
      for (const bool nested : {false, true}) {
        std::optional<palvar::RegionScope> region;
        if (nested) region.emplace();
        std::vector<std::atomic<int>> runs(tiles);
        std::atomic<int> locals{0}, wrong_thread{0};
        struct Local {
          std::thread::id made_on;
        };
        zuna::detail::for_each_claimed_tile_with(
            tiles, tiles << 17,
            [&] {
              locals.fetch_add(1);
              return Local{std::this_thread::get_id()};
            },
            [&](u64 t, Local& local) {
              if (local.made_on != std::this_thread::get_id()) wrong_thread.fetch_add(1);
              runs[t].fetch_add(1);
            },
            one_per_worker);
        const std::string what = std::to_string(tiles) + " tiles" + (one_per_worker ? ", one per worker" : "") +
                                 (nested ? ", nested" : "");
        for (u64 t = 0; t < tiles; ++t) EXPECT_EQ(runs[t].load(), 1) << what << ": tile " << t;
        EXPECT_EQ(wrong_thread.load(), 0) << what;
        EXPECT_GE(locals.load(), 1) << what;
        EXPECT_LE(locals.load(), nested ? 1 : static_cast<int>(palvar::global_executor_core().worker_count()) + 1)
            << what;
      }
    }
  }
}

TEST(ClaimedTiles, ATileThatFailsFailsTheCallWithItsTextEvenWhereARefusalRunsHere) {
  // Running the leftover tiles here is for a runtime that refuses the work; a tile that failed is not a refusal:
  // the call fails with the tile's own text, and no tile runs a second time.
  for (const bool one_per_worker : {false, true}) {
    std::vector<std::atomic<int>> runs(1000);
    std::string failure;
    try {
      zuna::detail::for_each_claimed_tile(
          runs.size(), u64{1} << 30,
          [&](u64 t) {
            runs[t].fetch_add(1);
            if (t == 5) throw std::runtime_error("tile failed");
          },
          one_per_worker, zuna::detail::Refused::run_here);
    } catch (const orlix::InvariantFailure& e) {
      failure = e.message();
    }
    EXPECT_EQ(failure, "palvar global executor: for_each_index_with: SpawnFailed(Panicked): tile failed");
    for (u64 t = 0; t < runs.size(); ++t) EXPECT_LE(runs[t].load(), 1) << "tile " << t;
    EXPECT_EQ(runs[5].load(), 1);
  }
}

class ClaimedTilesAfterShutdown : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ClaimedTilesAfterShutdown, TheCallingThreadTakesEveryTileWhenAskedElseTheCallFails) {
  // A shut-down runtime refuses every split call. With Refused::run_here the calling thread runs each tile exactly
  // once, inside a region as its own part would (a split nested in a tile runs inline); by default the call fails
  // with the runtime's error before any tile runs.
  EXPECT_EXIT(
      {
        palvar::shutdown_global_executor();
        for (const u64 tiles : {1, 9, 1000}) {
          std::vector<int> runs(tiles, 0);
          bool outside_region = false;
          zuna::detail::for_each_claimed_tile(
              tiles, tiles << 20,
              [&](u64 t) {
                ++runs[t];
                outside_region = outside_region || !palvar::IndexedRegion::inside();
              },
              /*one_per_worker=*/true, zuna::detail::Refused::run_here);
          for (const int r : runs) {
            if (r != 1) std::_Exit(2);
          }
          if (outside_region) std::_Exit(3);
        }
        std::string failure;
        int ran = 0;
        try {
          zuna::detail::for_each_claimed_tile(1000, u64{1} << 30, [&](u64) { ++ran; });
        } catch (const orlix::InvariantFailure& e) {
          failure = e.message();
        }
        if (failure != "palvar global executor: for_each_index_with: ShuttingDown" || ran != 0) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
