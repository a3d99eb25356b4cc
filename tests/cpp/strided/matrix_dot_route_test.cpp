// The dot route (row-major A, column-major B, row-major C) against one slice dot per element of the same
// member, bit for bit: sizes around every lane group and accumulator boundary, row and column counts that leave
// partial register blocks, column counts spanning several cache blocks, split products, accumulation, and
// special values.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "matrix_support.hpp"
#include "platform/cpu.hpp"
#include "sanitized_build.hpp"
#include "simd/slice.hpp"
#include "strided/kernels/matrix/detail/dot_block.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace {

using namespace zuna;
using namespace matrix_test;
using orlix::platform::CpuFeatures;
using orlix::platform::ScopedCpuFeatures;
using u64 = std::uint64_t;
using i64 = std::int64_t;


double member_dot(int lanes, const double* a, const double* b, u64 k) {
  const tavrel::ConstSlice as(a, k), bs(b, k);
  switch (lanes) {
    case 8: return tavrel::tavrel_dot_avx512(as, bs).value();
    case 4: return tavrel::tavrel_dot_avx2(as, bs).value();
    default: return tavrel::tavrel_dot_sse2(as, bs).value();
  }
}

std::vector<double> uniform_values(std::size_t n, u64 seed) {
  std::mt19937_64 r(seed);
  std::uniform_real_distribution<double> d(-1.5, 1.5);
  std::vector<double> v(n);
  for (auto& x : v) x = d(r);
  return v;
}


// A is m x k row-major, B is k x n column-major (column j at j * k), C is m x n row-major.
void check(const Forced& p, u64 m, u64 k, u64 n, bool accumulate, std::vector<double> a, std::vector<double> b,
           u64 seed) {
  std::vector<double> c = uniform_values(m * n, seed);
  const std::vector<double> c0 = c;
  auto row = [](u64 r, u64 cols) { return ZunaLayout<2>{{r, cols}, {r == 1 ? 0 : static_cast<i64>(cols), cols == 1 ? 0 : 1}, 0}; };
  ZunaLayout<2> bl{{k, n}, {k == 1 ? 0 : 1, n == 1 ? 0 : static_cast<i64>(k)}, 0};
  ASSERT_TRUE(route_matmul(MatView{a.data(), a.size(), row(m, k)}, MatView{b.data(), b.size(), bl},
                           MatViewMut{c.data(), c.size(), row(m, n)}, accumulate)
                  .ok());
  for (u64 i = 0; i < m; ++i)
    for (u64 j = 0; j < n; ++j) {
      const double d = member_dot(p.lanes, a.data() + i * k, b.data() + j * k, k);
      const double want = accumulate ? c0[i * n + j] + d : d;
      // Some sums meet two NaNs (0 * inf, and a NaN of B).
      ASSERT_EQ(orlix_test::bits_up_to_nan_choice(c[i * n + j]), orlix_test::bits_up_to_nan_choice(want))
          << p.name << " " << m << "x" << k << "x" << n << (accumulate ? " acc" : "") << " at (" << i << ", " << j
          << "): " << c[i * n + j] << " vs " << want;
    }
}

TEST(MatmulDotRoute, EveryElementEqualsTheSliceDotOfItsMember) {
  struct Case { u64 m, k, n; };
  std::vector<Case> cases;
  for (u64 k : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100})
    for (u64 m : {1, 2, 3, 5})
      for (u64 n : {1, 2, 3, 4, 7}) cases.push_back({m, k, n});
  // Columns spanning several cache blocks, with a partial last block and partial register blocks.
  cases.push_back({5, 300, 250});
  cases.push_back({3, 2000, 40});
  // Deep enough for several row bands (passes run band by band) with leftover rows, and several column blocks
  // with leftover columns of a register block.
  cases.push_back({27, 613, 110});
  cases.push_back({41, 200, 23});
  // Large enough to split over the executor.
  cases.push_back({130, 70, 91});
  cases.push_back({67, 129, 64});
  // Depths that are whole multiples of 32 from 256 on take the lane-class tiles of the eight-lane member (4 rows
  // by 24 columns, 8 or 16 in a last partial panel; on the calling thread from 16 rows on, split products from
  // B panels shared by the parts) with the leftover rows and columns through the dot blocks: exact tiles,
  // partial panels, leftovers on either side, several row bands and column blocks, split products.
  for (u64 k : {256, 288, 512})
    for (u64 m : {4, 7, 16, 21})
      for (u64 n : {24, 30, 40, 49, 61}) cases.push_back({m, k, n});
  cases.push_back({75, 256, 24});
  cases.push_back({33, 320, 500});
  cases.push_back({66, 1024, 72});
  cases.push_back({100, 256, 101});
  cases.push_back({66, 512, 40});
  cases.push_back({80, 288, 61});
  // Matrix x vector (one column of B): deep rows on the calling thread and split, with leftover rows of the
  // row groups; rows that pass 1 MiB per thread (fetched ahead as they stream) on the calling thread and split.
  cases.push_back({9, 613, 1});
  cases.push_back({11, 130, 1});
  cases.push_back({70, 1000, 1});
  cases.push_back({301, 1000, 1});
  cases.push_back({40, 4000, 1});
  cases.push_back({1100, 1203, 1});
  u64 seed = 1;
  for (const Forced& p : paths()) {
    ScopedCpuFeatures force(p.features);
    for (const Case& tc : cases)
      for (bool acc : {false, true}) {
        check(p, tc.m, tc.k, tc.n, acc, uniform_values(tc.m * tc.k, seed), uniform_values(tc.k * tc.n, seed + 1), seed + 2);
        seed += 3;
        if (HasFatalFailure()) return;
      }
  }
}

TEST(MatmulDotRoute, SpecialValuesAndSignedZerosKeepTheirBits) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Short rows (direct register tiles) and long rows with a scalar tail and more than eight columns (banded
  // passes, vector folds of eight elements); matrix x vector (one pass over each row, rows fetched ahead past
  // 1 MiB); a depth of 256 (lane classes on whole tiles, the last rows and columns through the dot blocks), on
  // the calling thread and split.
  struct Shape { u64 m, k, n; };
  for (const Shape sh :
       {Shape{4, 37, 5}, Shape{6, 205, 17}, Shape{6, 205, 1}, Shape{40, 4005, 1}, Shape{17, 256, 30},
        Shape{70, 256, 50}}) {
    const u64 m = sh.m, k = sh.k, n = sh.n;
    std::vector<double> a = uniform_values(m * k, 90), b = uniform_values(k * n, 91);
    a[0 * k + 3] = 0.0;   // 0 * inf in row 0 against column 0: NaN, not skipped
    b[0 * k + 3] = inf;
    a[1 * k + k - 1] = inf;  // infinity in the scalar tail
    b[(n > 2 ? 2 * k : 0) + 10] = nan;
    // Row 3 and column 4 are all -0.0 except that their products are -0.0 or +0.0: the sum starts at +0.0.
    for (u64 p = 0; p < k; ++p) a[3 * k + p] = -0.0;
    if (n > 4)
      for (u64 p = 0; p < k; ++p) b[4 * k + p] = 1.0;
    for (const Forced& p : paths()) {
      ScopedCpuFeatures force(p.features);
      for (bool acc : {false, true}) check(p, m, k, n, acc, a, b, 92);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace

namespace {

// A split product's parts read B from panels made once for all of them (members that have them): every
// rectangle a part may get (a tile starting at a panel's first column, narrower or wider than a column block
// of the member, with leftover rows and columns) gives the slice dot of each element, at a depth whose column
// blocks are narrow (the parts' wide bands) and at a common one.
TEST(MatmulDotRoute, RectanglesOverSharedPanelsEqualTheSliceDot) {
  for (const tavrel::Isa isa : tavrel::runnable_isas()) {
    const zuna::detail::DotBlockKernels& kernels = zuna::detail::kDotBlock[isa];
    if (kernels.panel_doubles == nullptr) continue;
    const int lanes = static_cast<int>(tavrel::isa_lanes(isa));
    struct Rect { u64 r0, r1, c0, c1; };
    for (const u64 k : {u64{512}, u64{1440}}) {
      const u64 m = 14, n = 141;  // 136 columns in panels, the last of 16
      const std::vector<double> a = uniform_values(m * k, 300 + k), b = uniform_values(k * n, 301 + k);
      const u64 doubles = kernels.panel_doubles(k, n);
      ASSERT_EQ(doubles, 6 * 24 * k);
      // Panels are read with aligned loads, as the split product's scratch gives them.
      std::vector<double> store(doubles + 8);
      double* const panels = store.data() + (64 - reinterpret_cast<std::uintptr_t>(store.data()) % 64) % 64 / 8;
      for (bool acc : {false, true}) {
        std::vector<double> c = uniform_values(m * n, 302), c0 = c;
        const zuna::detail::DotBlockArgs whole{a.data(), b.data(), c.data(), n, k, 0, m, 0, n, acc};
        for (u64 p = 0; p < 6; ++p) kernels.pack_panels(whole, p, p + 1, panels);
        for (const Rect r : {Rect{0, 9, 0, 96}, Rect{0, 9, 96, n}, Rect{9, 14, 0, 48}, Rect{9, 14, 48, n}}) {
          zuna::detail::DotBlockArgs rect = whole;
          rect.row_begin = r.r0;
          rect.row_end = r.r1;
          rect.col_begin = r.c0;
          rect.col_end = r.c1;
          kernels.run_with_panels(rect, panels);
        }
        for (u64 i = 0; i < m; ++i)
          for (u64 j = 0; j < n; ++j) {
            const double d = member_dot(lanes, a.data() + i * k, b.data() + j * k, k);
            const double want = acc ? c0[i * n + j] + d : d;
            ASSERT_TRUE(same_bits(c[i * n + j], want))
                << tavrel::isa_name(isa) << " k " << k << (acc ? " acc" : "") << " at (" << i << ", " << j
                << "): " << c[i * n + j] << " vs " << want;
          }
      }
    }
  }
}

}  // namespace
