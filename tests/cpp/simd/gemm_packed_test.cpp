// The split form of the row-update product (a packed slab of B shared by tiles of C) against the one-row-
// update-at-a-time reference: any cut into depth slabs, row tiles and panel groups, run in any order, must give
// the member's bits and touch nothing outside C's rows and columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gemm_support.hpp"
#include "platform/cpu.hpp"
#include "simd/gemm.hpp"

namespace {

using namespace gemm_test;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// A's m x k values (given row by row) laid out row by row, or column by column when `transposed`, with the two
// strides that read them back.
struct StoredA {
  std::vector<double> data;
  i64 rs, cs;
};
StoredA store_a(const std::vector<double>& a, u64 m, u64 k, bool transposed) {
  StoredA s{std::vector<double>(m * k), transposed ? 1 : static_cast<i64>(k), transposed ? static_cast<i64>(m) : 1};
  for (u64 i = 0; i < m; ++i)
    for (u64 p = 0; p < k; ++p) s.data[i * s.rs + p * s.cs] = a[i * k + p];
  return s;
}

struct PackedMember {
  std::string name;
  int lanes;
  bool available;
  const tavrel::GemmKernels* kernels;
};

std::vector<PackedMember> packed_members() {
  return {{"avx512", 8, orlix::platform::has_avx512(), &tavrel::kGemmKernels[tavrel::Isa::Avx512]},
          {"avx2", 4, orlix::platform::has_avx2_fma(), &tavrel::kGemmKernels[tavrel::Isa::Avx2]}};
}

// Panels of one depth range packed by `pack_b` into several buffers, each holding a run of panels; `locate`
// finds a panel's block in the buffer of its run.
struct PackedRuns {
  const tavrel::GemmKernels* kernels;
  tavrel::GemmPackedGeometry geo;
  u64 k0, k1;
  std::vector<u64> cuts;  // panel runs [cuts[i], cuts[i + 1])
  std::vector<std::vector<double>> buffers;

  // Packs the runs last to first; one spare double after each buffer shows a packing that runs past its size.
  void pack(const tavrel::GemmRowUpdateArgs& g) {
    buffers.assign(cuts.size() - 1, {});
    for (std::size_t r = cuts.size() - 1; r > 0; --r) {
      std::vector<double>& buf = buffers[r - 1];
      buf.assign((k1 - k0) * (cuts[r] - cuts[r - 1]) * geo.nr + 1, 0.0);
      buf.back() = 12345.0;
      kernels->pack_b(g, k0, k1, cuts[r - 1], cuts[r], buf.data());
    }
  }
  bool guards_intact() const {
    for (const auto& buf : buffers)
      if (buf.back() != 12345.0) return false;
    return true;
  }
  static const double* locate(void* ctx, u64 pc, u64 jp) {
    const PackedRuns& p = *static_cast<const PackedRuns*>(ctx);
    std::size_t r = 0;
    while (jp >= p.cuts[r + 1]) ++r;
    const u64 width = p.cuts[r + 1] - p.cuts[r];
    const u64 kc = std::min(p.geo.kc, p.k1 - pc);
    return p.buffers[r].data() + (pc - p.k0) * width * p.geo.nr + (jp - p.cuts[r]) * kc * p.geo.nr;
  }
  tavrel::GemmPanelSource source() { return {&locate, this}; }
};

// Cut points of [0, total): `cuts` strictly inside, plus both ends, deduplicated.
std::vector<u64> bounds(u64 total, std::vector<u64> cuts) {
  std::vector<u64> out{0};
  for (u64 c : cuts)
    if (c > 0 && c < total) out.push_back(c);
  out.push_back(total);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct PackedCase {
  u64 m, k, n;
  bool transposed_a;
  double zero_share;
  std::vector<u64> depth_cuts;  // slab boundaries
  std::vector<u64> row_cuts;    // row tile boundaries
  bool panel_halves;            // panel groups [0, p/2) and [p/2, p) instead of one
};

TEST(GemmPackedRowUpdate, AnySlabsTilesAndTileOrderGiveTheMemberBits) {
  // Shapes straddle micro-tiles, the 96-row A block, the 256 depth block (slab cuts off and on its multiples),
  // lane tails (n mod W), n below one lane group (no panels, only the twice-rounded columns) and all-zero A.
  const std::vector<PackedCase> cases = {
      {64, 64, 64, false, 0.0, {}, {}, false},
      {97, 300, 50, false, 0.05, {256}, {8, 40}, true},
      {130, 513, 203, true, 0.2, {100, 356}, {96}, true},
      {200, 70, 31, false, 0.5, {35}, {3, 99, 101}, true},
      {65, 40, 3, false, 0.2, {20}, {64}, false},
      {70, 9, 100, true, 1.0, {}, {7, 9}, true},
      {96, 600, 48, false, 0.01, {256, 512}, {32, 64}, true},
      {33, 5, 24, false, 0.0, {1, 2, 3}, {1, 2}, true},
  };
  for (const PackedCase& tc : cases) {
    const auto a = random_values(tc.m * tc.k, 11 + tc.m * 5 + tc.k, tc.zero_share);
    auto b = random_values(tc.k * tc.n, 29 + tc.n);
    // Infinity and NaN in B behind zero entries of A must not reach C; -0.0 in C must survive.
    if (tc.k > 2) {
      b[0] = kInf;
      b[tc.n * (tc.k - 1) + tc.n - 1] = kNaN;
    }
    const u64 ldc = tc.n + 5;  // padding columns must come out untouched
    auto c0 = random_values(tc.m * ldc, 47);
    c0[0] = -0.0;
    const StoredA stored = store_a(a, tc.m, tc.k, tc.transposed_a);
    const std::vector<double>& ad = stored.data;
    const i64 rs = stored.rs, cs = stored.cs;

    for (const PackedMember& mb : packed_members()) {
      if (!mb.available) continue;
      std::vector<double> want = c0, got = c0;
      tavrel::GemmRowUpdateArgs g{ad.data(), rs, cs, b.data(), static_cast<i64>(tc.n), want.data(),
                                  static_cast<i64>(ldc), tc.m, tc.k, tc.n};
      tavrel::gemm_row_update_reference(g, mb.lanes);
      g.c = got.data();
      const tavrel::GemmPackedGeometry geo = mb.kernels->packed_geometry(tc.n);
      ASSERT_EQ(geo.panels, (tc.n - tc.n % mb.lanes + geo.nr - 1) / geo.nr) << mb.name;
      const auto slabs = bounds(tc.k, tc.depth_cuts);
      const auto rows = bounds(tc.m, tc.row_cuts);
      const auto groups = tc.panel_halves ? bounds(geo.panels, {geo.panels / 2}) : bounds(geo.panels, {});
      // With `zero_first` the tiles of the first slab treat C as +0.0 and write it without reading it.
      auto run = [&](std::vector<double>& out, bool zero_first) {
        tavrel::GemmRowUpdateArgs gt = g;
        gt.c = out.data();
        for (std::size_t s = 0; s + 1 < slabs.size(); ++s) {
          const u64 k0 = slabs[s], k1 = slabs[s + 1];
          gt.c_zero = zero_first && s == 0;
          // The panels packed in runs of their own (three cuts, none where they would be empty).
          PackedRuns packed{mb.kernels, geo, k0, k1, bounds(geo.panels, {geo.panels / 3, geo.panels - 1}), {}};
          packed.pack(gt);
          ASSERT_TRUE(packed.guards_intact()) << mb.name;
          // Tiles run last to first, each with its own scratch for the rows of A (or none).
          std::vector<double> a_rows(geo.kc * geo.mc);
          for (std::size_t r = rows.size() - 1; r > 0; --r) {
            double* scratch = r % 2 == 0 ? a_rows.data() : nullptr;
            if (groups.size() == 1) {  // no panels: one tile of the twice-rounded columns per row range
              mb.kernels->row_update_packed(gt, packed.source(), k0, k1, rows[r - 1], rows[r], 0, 0, scratch);
              continue;
            }
            for (std::size_t q = groups.size() - 1; q > 0; --q)
              mb.kernels->row_update_packed(gt, packed.source(), k0, k1, rows[r - 1], rows[r], groups[q - 1],
                                            groups[q], scratch);
          }
        }
      };
      run(got, false);
      // C written without being read: NaN where the product goes, the padding columns kept.
      std::vector<double> want_zero = c0, got_zero = c0;
      for (u64 i = 0; i < tc.m; ++i)
        for (u64 j = 0; j < tc.n; ++j) {
          want_zero[i * ldc + j] = 0.0;
          got_zero[i * ldc + j] = kNaN;
        }
      g.c = want_zero.data();
      tavrel::gemm_row_update_reference(g, mb.lanes);
      run(got_zero, true);
      EXPECT_TRUE(bits_equal(got_zero, want_zero)) << mb.name << " C written unread, m=" << tc.m << " k=" << tc.k;
      EXPECT_TRUE(bits_equal(got, want)) << mb.name << " m=" << tc.m << " k=" << tc.k << " n=" << tc.n;
    }
  }
}

struct KeptRowsCase {
  u64 m, k, n;
  bool transposed_a;
  std::vector<u64> depth_cuts;  // slab boundaries
  std::vector<u64> row_cuts;    // row tiles, each at most one row block
  std::vector<u64> panel_cuts;  // panel groups
};

TEST(GemmPackedRowUpdate, KeptRowsOfAServeTheLaterTilesOfTheSameRows) {
  // The rows of a tile packed once, by the first of its panel groups, and read as they are by the others (run
  // last group first): every depth block has its own place and its own zero flags. A lone zero of A in a later
  // depth block and micro-tile, behind a row of infinities in B, must still shield its row in every group.
  const std::vector<KeptRowsCase> cases = {
      {96, 600, 100, false, {}, {}, {1, 3}},           // one row block, three depth blocks (the last short)
      {50, 300, 75, true, {130}, {17}, {2}},           // rows off the micro-tiles, two slabs
      {90, 520, 60, false, {260}, {40, 72}, {1, 2}},  // three row tiles, depth blocks past the slab start
  };
  for (const KeptRowsCase& tc : cases) {
    auto a = random_values(tc.m * tc.k, 3 + tc.m, 0.0);
    for (double& x : a)
      if (x == 0.0) x = 0.5;
    const u64 zr = tc.m - 3, zp = tc.k - 7;  // the lone zero: last row tile, last depth block
    a[zr * tc.k + zp] = 0.0;
    auto b = random_values(tc.k * tc.n, 5 + tc.n);
    for (u64 j = 0; j < tc.n; ++j) b[zp * tc.n + j] = kInf;
    const StoredA stored = store_a(a, tc.m, tc.k, tc.transposed_a);
    const std::vector<double>& ad = stored.data;
    const i64 rs = stored.rs, cs = stored.cs;
    auto c0 = random_values(tc.m * tc.n, 9);
    c0[0] = -0.0;
    for (const PackedMember& mb : packed_members()) {
      if (!mb.available) continue;
      std::vector<double> want = c0, got = c0;
      tavrel::GemmRowUpdateArgs g{ad.data(), rs, cs, b.data(), static_cast<i64>(tc.n), want.data(),
                                  static_cast<i64>(tc.n), tc.m, tc.k, tc.n};
      tavrel::gemm_row_update_reference(g, mb.lanes);
      g.c = got.data();
      const tavrel::GemmPackedGeometry geo = mb.kernels->packed_geometry(tc.n);
      const auto slabs = bounds(tc.k, tc.depth_cuts);
      const auto rows = bounds(tc.m, tc.row_cuts);
      const auto groups = bounds(geo.panels, tc.panel_cuts);
      ASSERT_GT(groups.size(), 2u) << mb.name;
      for (std::size_t s = 0; s + 1 < slabs.size(); ++s) {
        const u64 k0 = slabs[s], k1 = slabs[s + 1];
        PackedRuns packed{mb.kernels, geo, k0, k1, bounds(geo.panels, {geo.panels / 2}), {}};
        packed.pack(g);
        for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
          ASSERT_LE(rows[r + 1] - rows[r], geo.mc);
          const u64 height = (rows[r + 1] - rows[r] + geo.mr - 1) / geo.mr * geo.mr;
          const u64 blocks = (k1 - k0 + geo.kc - 1) / geo.kc;
          // One spare entry after each shows a kernel that packs or flags past the room it was given.
          std::vector<double> data(height * (k1 - k0) + 1, 0.0);
          std::vector<unsigned char> zero(blocks * (height / geo.mr) + 1, 7);
          data.back() = 12345.0;
          tavrel::GemmPackedRows kept{data.data(), zero.data(), false};
          for (std::size_t q = groups.size() - 1; q > 0; --q) {
            mb.kernels->row_update_packed_rows(g, packed.source(), k0, k1, rows[r], rows[r + 1], groups[q - 1],
                                               groups[q], kept);
            ASSERT_TRUE(kept.packed) << mb.name;
          }
          EXPECT_EQ(data.back(), 12345.0) << mb.name;
          EXPECT_EQ(zero.back(), 7) << mb.name;
        }
      }
      EXPECT_TRUE(bits_equal(got, want)) << mb.name << " m=" << tc.m << " k=" << tc.k << " n=" << tc.n;
      EXPECT_TRUE(std::isfinite(got[zr * tc.n])) << mb.name;
    }
  }
}

TEST(GemmPackedRowUpdate, EmptyRangesWriteNothing) {
  for (const PackedMember& mb : packed_members()) {
    if (!mb.available) continue;
    const auto a = random_values(16 * 8, 1), b = random_values(8 * 30, 2);
    const auto c0 = random_values(16 * 30, 3);
    std::vector<double> c = c0;
    tavrel::GemmRowUpdateArgs g{a.data(), 8, 1, b.data(), 30, c.data(), 30, 16, 8, 30};
    const tavrel::GemmPackedGeometry geo = mb.kernels->packed_geometry(30);
    PackedRuns packed{mb.kernels, geo, 0, 8, {0, geo.panels}, {}};
    packed.pack(g);
    const auto tile = [&](u64 k0, u64 k1, u64 r0, u64 r1, u64 p0, u64 p1) {
      mb.kernels->row_update_packed(g, packed.source(), k0, k1, r0, r1, p0, p1, nullptr);
    };
    tile(0, 8, 5, 5, 0, geo.panels);           // no rows
    tile(3, 3, 0, 16, 0, geo.panels);          // no depth
    tile(0, 8, 0, 16, geo.panels, geo.panels);  // no panels, and the tail columns belong here
    std::vector<double> tail_only = c0;
    for (u64 i = 0; i < 16; ++i)
      for (u64 p = 0; p < 8; ++p)
        for (u64 j = 30 - 30 % mb.lanes; j < 30; ++j) {
          const double prod = b[p * 30 + j] * a[i * 8 + p];
          tail_only[i * 30 + j] = prod + tail_only[i * 30 + j];
        }
    EXPECT_TRUE(bits_equal(c, tail_only)) << mb.name;
  }
}

// B stored column by column (a transposed operand, B(p, j) = b[p + j*k]): stored as `copies` and read through
// its column stride. With ldb = 1 whole W x W blocks are turned over in registers; `ldb` > 1 (neither row- nor
// column-major) takes the element-by-element form.
struct ColumnsOfB {
  std::vector<double> data;
  i64 ldb, b_cs;
  ColumnsOfB(const std::vector<double>& row_major, u64 k, u64 n, i64 ldb_, i64 pad) : ldb(ldb_) {
    b_cs = ldb * static_cast<i64>(k) + pad;
    data.assign(static_cast<std::size_t>(b_cs) * n, -7.5);  // gaps hold a value no panel may take
    for (u64 p = 0; p < k; ++p)
      for (u64 j = 0; j < n; ++j) data[p * ldb + j * b_cs] = row_major[p * n + j];
  }
  tavrel::GemmRowUpdateArgs read_by(tavrel::GemmRowUpdateArgs g) const {
    g.b = data.data();
    g.ldb = ldb;
    g.b_cs = b_cs;
    return g;
  }
};

TEST(GemmPackedRowUpdate, ColumnMajorBPacksIntoThePanelsOfItsRowMajorCopy) {
  // Depth ranges that start off a multiple of W, cross the 256 depth block and end short of a whole W; widths
  // with a last panel of fewer lane groups, with lane tails (not packed), below one lane group (no panels);
  // panel runs that start past panel 0. B holds -0.0, infinities and NaN (a NaN with a payload of its own):
  // the panels must hold their bits, and so must the rows `turn_b` makes of the same depths (B's row-major copy,
  // the last n mod W columns and the depths past the last whole W included).
  struct PackCase {
    u64 k, n, k0, k1;
    i64 ldb, pad;
  };
  const std::vector<PackCase> cases = {
      {300, 53, 3, 300, 1, 0}, {40, 37, 0, 40, 1, 3}, {9, 200, 1, 9, 1, 0}, {513, 24, 0, 513, 1, 1},
      {20, 5, 0, 20, 1, 0},    {70, 61, 5, 69, 2, 1}, {16, 16, 0, 16, 1, 0},
  };
  double payload_nan;
  const std::uint64_t bits = 0x7ff8'0000'dead'beefULL;
  std::memcpy(&payload_nan, &bits, sizeof bits);
  for (const PackCase& tc : cases) {
    auto b = random_values(tc.k * tc.n, 71 + tc.k + tc.n, 0.05);
    b[0] = -0.0;
    b[tc.k * tc.n / 2] = kInf;
    b[tc.k * tc.n - 1] = payload_nan;
    b[tc.n + 1] = -kInf;
    const ColumnsOfB cols(b, tc.k, tc.n, tc.ldb, tc.pad);
    for (const PackedMember& mb : packed_members()) {
      if (!mb.available) continue;
      const tavrel::GemmRowUpdateArgs rows{nullptr, 0, 1, b.data(), static_cast<i64>(tc.n), nullptr, 0, 1, tc.k,
                                           tc.n};
      const tavrel::GemmPackedGeometry geo = mb.kernels->packed_geometry(tc.n);
      for (const auto& run : std::vector<std::pair<u64, u64>>{{0, geo.panels}, {geo.panels / 2, geo.panels}}) {
        if (run.first == run.second && geo.panels > 0) continue;
        const std::size_t size = (tc.k1 - tc.k0) * (run.second - run.first) * geo.nr;
        std::vector<double> want(size + 1, 1.25), got(size + 1, 2.5);
        want.back() = got.back() = 12345.0;
        mb.kernels->pack_b(rows, tc.k0, tc.k1, run.first, run.second, want.data());
        mb.kernels->pack_b(cols.read_by(rows), tc.k0, tc.k1, run.first, run.second, got.data());
        EXPECT_TRUE(bits_equal(got, want)) << mb.name << " k=" << tc.k << " n=" << tc.n << " depths [" << tc.k0
                                           << ", " << tc.k1 << ") panels [" << run.first << ", " << run.second
                                           << ")" << (tc.ldb != 1 ? " element by element" : "");
      }
      const std::size_t size = (tc.k1 - tc.k0) * tc.n;
      std::vector<double> turned(size + 1, 2.5);
      turned.back() = 12345.0;
      mb.kernels->turn_b(cols.read_by(rows), tc.k0, tc.k1, turned.data());
      const std::vector<double> want(b.begin() + static_cast<std::ptrdiff_t>(tc.k0 * tc.n),
                                     b.begin() + static_cast<std::ptrdiff_t>(tc.k1 * tc.n));
      EXPECT_EQ(turned.back(), 12345.0) << mb.name << " turned past its rows";
      turned.pop_back();
      EXPECT_TRUE(bits_equal(turned, want)) << mb.name << " turned k=" << tc.k << " n=" << tc.n << " depths ["
                                            << tc.k0 << ", " << tc.k1 << ")" << (tc.ldb != 1 ? " element by element" : "");
    }
  }
}

TEST(GemmPackedRowUpdate, ProductsPackingAColumnMajorBHaveTheBitsOfItsRowMajorCopy) {
  // The blocked kernel and the packed tiles (C read, and written unread) on B read through its column stride,
  // against the reference on B's row-major copy: rows and columns off the micro-tile and panel widths, lane
  // tails (read from B where it lies), depths past one depth block. A holds no zero but one lone 0.0, -0.0, NaN
  // or infinity, in a later row block and depth block, where B's row is all infinity: a zero must shield its
  // row, the others must carry their NaN or infinity into it.
  struct LoneCase {
    u64 m, k, n;
    bool transposed_a;
    double lone;
    i64 ldb = 1;
  };
  // Fewer than 8 rows run the few-rows kernel, B turned over 128 columns at a time (ldb = 2: element by element).
  const std::vector<LoneCase> cases = {
      {29, 300, 53, false, 0.0},   {29, 300, 53, true, -0.0}, {101, 270, 61, false, kNaN},
      {101, 270, 61, true, kInf},  {8, 7, 24, false, 0.0},    {13, 520, 130, false, -0.0},
      {2, 300, 53, false, 0.0},    {3, 270, 13, true, kNaN},  {5, 600, 139, false, -0.0},
      {7, 9, 131, true, kInf},     {4, 5, 9, false, 0.0},     {6, 260, 261, false, 0.0, 2},
      {1, 40, 300, false, kNaN},   {1, 300, 20, true, 0.0, 2},
  };
  for (const LoneCase& tc : cases) {
    auto a = random_values(tc.m * tc.k, 5 + tc.m + tc.k);
    for (double& x : a)
      if (x == 0.0) x = 0.75;
    const u64 zr = tc.m >= 2 ? tc.m - 2 : 0, zp = tc.k - 3;  // the last row block and depth block
    a[zr * tc.k + zp] = tc.lone;
    auto b = random_values(tc.k * tc.n, 9 + tc.n);
    for (u64 j = 0; j < tc.n; ++j) b[zp * tc.n + j] = kInf;
    const ColumnsOfB cols(b, tc.k, tc.n, tc.ldb, 2);
    const StoredA stored = store_a(a, tc.m, tc.k, tc.transposed_a);
    const std::vector<double>& ad = stored.data;
    const i64 rs = stored.rs, cs = stored.cs;
    auto c0 = random_values(tc.m * tc.n, 17);
    c0[0] = -0.0;
    for (const PackedMember& mb : packed_members()) {
      if (!mb.available) continue;
      const std::string what = mb.name + " m=" + std::to_string(tc.m) + " k=" + std::to_string(tc.k) +
                               " n=" + std::to_string(tc.n) + " lone " + std::to_string(tc.lone);
      std::vector<double> want = c0, want_zero(tc.m * tc.n, 0.0);
      const tavrel::GemmRowUpdateArgs g{ad.data(), rs, cs, b.data(), static_cast<i64>(tc.n), want.data(),
                                        static_cast<i64>(tc.n), tc.m, tc.k, tc.n};
      tavrel::gemm_row_update_reference(g, mb.lanes);
      tavrel::GemmRowUpdateArgs gz = g;
      gz.c = want_zero.data();
      tavrel::gemm_row_update_reference(gz, mb.lanes);

      std::vector<double> blocked = c0;
      tavrel::GemmRowUpdateArgs gb = cols.read_by(g);
      gb.c = blocked.data();
      mb.kernels->row_update(gb);
      EXPECT_TRUE(bits_equal(blocked, want)) << what << " blocked";
      EXPECT_EQ(std::isfinite(blocked[zr * tc.n]), tc.lone == 0.0) << what << " blocked";

      // Packed tiles: two row tiles by two panel groups, the panels packed in two runs.
      const tavrel::GemmPackedGeometry geo = mb.kernels->packed_geometry(tc.n);
      for (bool zero_start : {false, true}) {
        std::vector<double> tiles(tc.m * tc.n, zero_start ? kNaN : 0.0);
        if (!zero_start) tiles = c0;
        tavrel::GemmRowUpdateArgs gt = cols.read_by(g);
        gt.c = tiles.data();
        gt.c_zero = zero_start;
        PackedRuns packed{mb.kernels, geo, 0, tc.k, bounds(geo.panels, {geo.panels / 2}), {}};
        packed.pack(gt);
        const auto rows = bounds(tc.m, {tc.m / 2});
        const auto groups = bounds(geo.panels, {(geo.panels + 1) / 2});
        for (std::size_t r = 0; r + 1 < rows.size(); ++r)
          for (std::size_t q = 0; q + 1 < groups.size(); ++q)
            mb.kernels->row_update_packed(gt, packed.source(), 0, tc.k, rows[r], rows[r + 1], groups[q],
                                          groups[q + 1], nullptr);
        EXPECT_TRUE(bits_equal(tiles, zero_start ? want_zero : want)) << what << " tiles, C "
                                                                      << (zero_start ? "unread" : "read");
      }
    }
  }
}

}  // namespace
