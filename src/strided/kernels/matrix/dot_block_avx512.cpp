// Eight-lane dot blocks; compiled with the AVX-512 flags and only run when the processor has them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdint>

#include "simd/detail/slice_vec_avx512.hpp"
#include "strided/kernels/matrix/detail/dot_block_impl.hpp"

namespace zuna::detail {

namespace {

using u64 = std::uint64_t;
using tavrel::detail::VecAvx512;

// Eight folds in three vector additions: lanes i and i + 4 of two elements at a time, then lanes i and i + 2 of
// four, then lanes 0 and 1 of eight; the lower lane stays the left operand at every level, as in hsum.
template <>
struct FoldEight<VecAvx512> {
  static constexpr bool kAvailable = true;
  static void run(const __m512d* t, double* out) {
    __m512d u[4];
    for (int q = 0; q < 4; ++q) {
      const __m512d lo = _mm512_shuffle_f64x2(t[2 * q], t[2 * q + 1], 0x44);  // lanes 0-3 of both
      const __m512d hi = _mm512_shuffle_f64x2(t[2 * q], t[2 * q + 1], 0xEE);  // lanes 4-7 of both
      u[q] = _mm512_add_pd(lo, hi);
    }
    __m512d v[2];
    for (int h = 0; h < 2; ++h) {
      const __m512d lo = _mm512_shuffle_f64x2(u[2 * h], u[2 * h + 1], 0x88);  // lanes 0-1 of four elements
      const __m512d hi = _mm512_shuffle_f64x2(u[2 * h], u[2 * h + 1], 0xDD);  // lanes 2-3 of four elements
      v[h] = _mm512_add_pd(lo, hi);
    }
    // Pair c holds elements c and c + 4; put them back in order.
    const __m512d w = _mm512_add_pd(_mm512_unpacklo_pd(v[0], v[1]), _mm512_unpackhi_pd(v[0], v[1]));
    _mm512_store_pd(out, _mm512_permutexvar_pd(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), w));
  }
};

// --- Lane classes -------------------------------------------------------------------------------------------------
//
// With k a multiple of 32, a slice dot of this member is, per element, 32 independent chains: lane l of
// accumulator q sums the depths p = 32 g + 8 q + l (the class c = 8 q + l of p), the first term a product and
// each later one a fused step, g ascending. Then t_l = ((s_0l + s_1l) + s_2l) + s_3l and the halving fold
// u_l = t_l + t_(l+4), v_l = u_l + u_(l+2), w = v_0 + v_1, which is the result (no single groups, no tail).
// A chain is a matrix product over its class's depths, so it can run with the vector lanes across eight
// neighbouring columns instead of across depths: a register tile of 4 rows by 24 columns for the two classes
// q = 2h and 2h + 1 of one lane, each step one broadcast A value per row and class and three B vectors per
// class. The A and B values of a class are copied into panels first (8 x 8 transposes). The same chains in the
// same order give the same bits; each step needs one A line instead of one line per row, which is what held the
// transposed form back on the second-level cache.

constexpr u64 kTileRows = 4;
constexpr u64 kTileCols = 24;
// Rows of at least this many groups of 32 take the lane classes (shorter chains leave the fixed cost of the
// transposes and the running sums too little work to hide in).
constexpr u64 kLaneMinGroups = 8;
// Rows of a band: its A panels are copied once per column block (16 rows measured best on one thread: the
// running sums of a band and block are touched while they are still close).
constexpr u64 kLaneBand = 16;
// Rows from which a block copies its own B panels for the lane classes (fewer rows would not repay the
// transposes), and the most doubles of panels a column block reads (the second-level cache; the calling thread
// keeps scratch up to 1 MiB between calls).
constexpr u64 kLaneMinRows = 16;
constexpr u64 kPanelBlockDoubles = u64{1} << 17;
// Shared panels whose 1 MiB blocks would hold fewer columns than this (depths from about 1400 on) take wide
// bands of this many rows.
constexpr u64 kLaneWideBelow = 96;
constexpr u64 kLaneWideBand = 64;
// Lanes in the order their sums meet in the halving fold.
constexpr int kLaneOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};

inline void transpose8(const __m512d* in, __m512d* out) {
  __m512d t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm512_unpacklo_pd(in[2 * i], in[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_pd(in[2 * i], in[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i + 0] = _mm512_shuffle_f64x2(t[4 * i + 0], t[4 * i + 2], 0x88);
    u[4 * i + 1] = _mm512_shuffle_f64x2(t[4 * i + 1], t[4 * i + 3], 0x88);
    u[4 * i + 2] = _mm512_shuffle_f64x2(t[4 * i + 0], t[4 * i + 2], 0xDD);
    u[4 * i + 3] = _mm512_shuffle_f64x2(t[4 * i + 1], t[4 * i + 3], 0xDD);
  }
  for (int c = 0; c < 4; ++c) {
    out[c] = _mm512_shuffle_f64x2(u[c], u[4 + c], 0x88);
    out[c + 4] = _mm512_shuffle_f64x2(u[c], u[4 + c], 0xDD);
  }
}

// Rows [i0, i0 + 4 panels) of A: panel rp (4 k doubles) holds for class pair (l, h) and each g the eight values
// A(i0 + 4 rp + r, 32 g + 8 (2 h + cls) + l) at ((l * 2 + h) * groups + g) * 8 + cls * 4 + r.
void pack_lane_rows(const double* a, u64 k, u64 i0, u64 panels, double* out) {
  const u64 groups = k / 32;
  for (u64 rp = 0; rp < panels; ++rp) {
    const double* rows = a + (i0 + rp * kTileRows) * k;
    for (u64 g = 0; g < groups; ++g) {
      for (u64 h = 0; h < 2; ++h) {
        __m512d in[8], t[8];
        for (u64 cls = 0; cls < 2; ++cls)
          for (u64 r = 0; r < kTileRows; ++r)
            in[cls * 4 + r] = _mm512_loadu_pd(rows + r * k + 32 * g + 8 * (2 * h + cls));
        transpose8(in, t);
        for (u64 l = 0; l < 8; ++l) _mm512_store_pd(out + rp * 4 * k + ((l * 2 + h) * groups + g) * 8, t[l]);
      }
    }
  }
}

// Column panels [first, end) of B's first `cols` columns (a multiple of 8; column j at b + j k, panel cp the
// columns [24 cp, 24 cp + 24), the last one possibly 8 or 16 of them): panel cp (24 k doubles at out + 24 k cp)
// holds for class pair (l, h) and each g the values B(32 g + 8 (2 h + cls) + l, 24 cp + jj) at
// ((l * 2 + h) * groups + g) * 48 + cls * 24 + jj.
void pack_lane_cols(const double* b, u64 k, u64 cols, u64 first, u64 end, double* out) {
  const u64 groups = k / 32;
  for (u64 cp = first; cp < end; ++cp) {
    const u64 vecs = std::min<u64>(3, (cols - cp * kTileCols) / 8);
    for (u64 jg = 0; jg < vecs; ++jg) {
      const double* cols = b + (cp * kTileCols + jg * 8) * k;
      for (u64 g = 0; g < groups; ++g) {
        for (u64 q = 0; q < 4; ++q) {
          __m512d in[8], t[8];
          for (u64 c = 0; c < 8; ++c) in[c] = _mm512_loadu_pd(cols + c * k + 32 * g + 8 * q);
          transpose8(in, t);
          const u64 h = q / 2, cls = q % 2;
          for (u64 l = 0; l < 8; ++l)
            _mm512_store_pd(out + cp * kTileCols * k + ((l * 2 + h) * groups + g) * 48 + cls * 24 + jg * 8, t[l]);
        }
      }
    }
  }
}

// The running sums of a band x column block, each [rows][cols]: `sums[0..2]` hold t_0 then u_0 then v_0, t_2 or
// t_1 then u_1 then v_1, and t_3; `sums[3]` the lane being formed when it meets another at once.
struct LaneSums {
  double* s[4];
  u64 ld;
};

// One tile of 4 rows by 8 CV columns (24 but in a panel's last few) for the class pair (l, h): `ap` and `bp`
// are its panels, `at` its offset in the sums, `c` its first element of C.
template <int L, int H, int CV>
[[gnu::always_inline]] inline void lane_tile(const double* ap, const double* bp, u64 groups, const LaneSums& sums,
                                             u64 at, double* c, u64 ldc, bool accumulate) {
  __m512d s0[kTileRows][CV], s1[kTileRows][CV];
  {
    for (int v = 0; v < CV; ++v) {
      __m512d b = _mm512_load_pd(bp + v * 8);
      asm("" : "+v"(b));
      for (u64 r = 0; r < kTileRows; ++r) s0[r][v] = _mm512_mul_pd(_mm512_set1_pd(ap[r]), b);
    }
    for (int v = 0; v < CV; ++v) {
      __m512d b = _mm512_load_pd(bp + 24 + v * 8);
      asm("" : "+v"(b));
      for (u64 r = 0; r < kTileRows; ++r) s1[r][v] = _mm512_mul_pd(_mm512_set1_pd(ap[4 + r]), b);
    }
  }
  for (u64 g = 1; g < groups; ++g) {
    ap += 8;
    bp += 48;
    for (int v = 0; v < CV; ++v) {
      // One load per B vector: without this the compiler folds the load into each row's fused step.
      __m512d b = _mm512_load_pd(bp + v * 8);
      asm("" : "+v"(b));
      for (u64 r = 0; r < kTileRows; ++r) s0[r][v] = _mm512_fmadd_pd(_mm512_set1_pd(ap[r]), b, s0[r][v]);
    }
    for (int v = 0; v < CV; ++v) {
      __m512d b = _mm512_load_pd(bp + 24 + v * 8);
      asm("" : "+v"(b));
      for (u64 r = 0; r < kTileRows; ++r) s1[r][v] = _mm512_fmadd_pd(_mm512_set1_pd(ap[4 + r]), b, s1[r][v]);
    }
  }
  // Where t_L is kept: lanes 0, 2 (then 1) and 3 start sums[0], sums[1] and sums[2]; lanes 4, 6, 5 and 7 meet
  // their partner at once and pass through sums[3].
  constexpr int own = L == 0 ? 0 : (L == 2 || L == 1) ? 1 : L == 3 ? 2 : 3;
#pragma GCC unroll 4
  for (u64 r = 0; r < kTileRows; ++r) {
#pragma GCC unroll 3
    for (int v = 0; v < CV; ++v) {
      const u64 o = at + r * sums.ld + v * 8;
      double* own_p = sums.s[own] + o;
      if constexpr (H == 0) {
        _mm512_storeu_pd(own_p, _mm512_add_pd(s0[r][v], s1[r][v]));
        continue;
      }
      const __m512d t = _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(own_p), s0[r][v]), s1[r][v]);
      if constexpr (own != 3) {
        _mm512_storeu_pd(own_p, t);
      } else if constexpr (L == 4) {
        _mm512_storeu_pd(sums.s[0] + o, _mm512_add_pd(_mm512_loadu_pd(sums.s[0] + o), t));
      } else if constexpr (L == 6) {
        const __m512d u2 = _mm512_add_pd(_mm512_loadu_pd(sums.s[1] + o), t);
        _mm512_storeu_pd(sums.s[0] + o, _mm512_add_pd(_mm512_loadu_pd(sums.s[0] + o), u2));
      } else if constexpr (L == 5) {
        _mm512_storeu_pd(sums.s[1] + o, _mm512_add_pd(_mm512_loadu_pd(sums.s[1] + o), t));
      } else {
        const __m512d u3 = _mm512_add_pd(_mm512_loadu_pd(sums.s[2] + o), t);
        const __m512d v1 = _mm512_add_pd(_mm512_loadu_pd(sums.s[1] + o), u3);
        const __m512d w = _mm512_add_pd(_mm512_loadu_pd(sums.s[0] + o), v1);
        double* cp = c + r * ldc + v * 8;
        _mm512_storeu_pd(cp, accumulate ? _mm512_add_pd(_mm512_loadu_pd(cp), w) : w);
      }
    }
  }
}

// The class pair (l, h) over the band's rows and `cols` columns (a multiple of 8).
template <int L, int H>
void lane_pass(const double* apack, const double* bpanels, u64 k, u64 rpanels, u64 cols, const LaneSums& sums,
               double* c, u64 ldc, bool accumulate) {
  const u64 groups = k / 32;
  const u64 pair = static_cast<u64>(L * 2 + H);
  auto panel = [&](auto vecs_tag, u64 cp) {
    constexpr int CV = decltype(vecs_tag)::value;
    const double* bp = bpanels + cp * kTileCols * k + pair * groups * 48;
    for (u64 rp = 0; rp < rpanels; ++rp)
      lane_tile<L, H, CV>(apack + rp * kTileRows * k + pair * groups * 8, bp, groups, sums,
                          rp * kTileRows * sums.ld + cp * kTileCols, c + rp * kTileRows * ldc + cp * kTileCols, ldc,
                          accumulate);
  };
  const u64 whole = cols / kTileCols;
  for (u64 cp = 0; cp < whole; ++cp) panel(std::integral_constant<int, 3>{}, cp);
  if (cols % kTileCols == 16) panel(std::integral_constant<int, 2>{}, whole);
  if (cols % kTileCols == 8) panel(std::integral_constant<int, 1>{}, whole);
}

template <int I>
void lane_passes(const double* apack, const double* bpanels, u64 k, u64 rpanels, u64 cols, const LaneSums& sums,
                 double* c, u64 ldc, bool accumulate) {
  if constexpr (I < 8) {
    constexpr int L = kLaneOrder[I];
    lane_pass<L, 0>(apack, bpanels, k, rpanels, cols, sums, c, ldc, accumulate);
    lane_pass<L, 1>(apack, bpanels, k, rpanels, cols, sums, c, ldc, accumulate);
    lane_passes<I + 1>(apack, bpanels, k, rpanels, cols, sums, c, ldc, accumulate);
  }
}

bool lane_depth(u64 k) { return k % 32 == 0 && k >= 32 * kLaneMinGroups; }

// Rows [r0, r1) by columns [c0, c1) with B from its column panels (`panels` starts with the panel of columns
// [col0, col0 + 24)): r1 - r0 a multiple of 4, c0 - col0 of 24 and c1 - c0 of 8, k a lane depth. Columns in blocks
// of at most 1 MiB of panels (in the second-level cache while the bands pass over them); rows in bands, their A
// panels copied once per column block. With `shared` panels (made once for a split product) and rows so long
// that such a block holds few columns, every band instead passes over all the columns at once, in bands of
// 64 rows (its panel slices then come from the outer caches once per band): each band's A panels are copied once
// instead of once per narrow block.
void lane_region(const DotBlockArgs& g, u64 r0, u64 r1, u64 c0, u64 c1, const double* panels, u64 col0,
                 bool shared) {
  const u64 k = g.k;
  const u64 block_cap = std::max(kTileCols, kPanelBlockDoubles / k / kTileCols * kTileCols);
  const bool wide = shared && block_cap < kLaneWideBelow && c1 - c0 > block_cap;
  const u64 band = std::min(r1 - r0, wide ? kLaneWideBand : kLaneBand);
  const u64 block = wide ? c1 - c0 : std::min(c1 - c0, block_cap);
  AlignedScratch apack(band * k);
  AlignedScratch sums(4 * band * block);
  for (u64 j0 = c0; j0 < c1; j0 += block) {
    const u64 cols = std::min(block, c1 - j0);
    for (u64 i0 = r0; i0 < r1; i0 += band) {
      const u64 rpanels = std::min(band, r1 - i0) / kTileRows;
      const u64 rows = rpanels * kTileRows;
      pack_lane_rows(g.a, k, i0, rpanels, apack.p);
      const LaneSums ls{{sums.p, sums.p + rows * cols, sums.p + 2 * rows * cols, sums.p + 3 * rows * cols}, cols};
      lane_passes<0>(apack.p, panels + (j0 - col0) * k, k, rpanels, cols, ls, g.c + i0 * g.ldc + j0, g.ldc,
                     g.accumulate);
    }
  }
}

// Long rows whose length is a multiple of 32 take the lane classes on their whole tiles; the rows and columns
// left over, and every other shape, take the dot blocks.
[[gnu::flatten]] void run_dot(const DotBlockArgs& args) { dot_block<VecAvx512, 4, 6>(args); }
// The same for rows that stream (matrix x vector past 1 MiB of rows per thread): one-column tiles fetch ahead.
[[gnu::flatten]] void run_dot_fetching(const DotBlockArgs& args) { dot_block<VecAvx512, 4, 6, true>(args); }

// The rows and columns of [row_begin, row_end) x [col_begin, col_end) outside the whole lane tiles
// [row_begin, r1) x [col_begin, c1).
void run_leftovers(const DotBlockArgs& args, u64 r1, u64 c1) {
  if (c1 < args.col_end) {
    DotBlockArgs right = args;
    right.row_end = r1;
    right.col_begin = c1;
    run_dot(right);
  }
  if (r1 < args.row_end) {
    DotBlockArgs bottom = args;
    bottom.row_begin = r1;
    run_dot(bottom);
  }
}

void run(const DotBlockArgs& args) {
  const u64 rows = args.row_end > args.row_begin ? args.row_end - args.row_begin : 0;
  const u64 cols = args.col_end > args.col_begin ? args.col_end - args.col_begin : 0;
  if (!lane_depth(args.k) || rows < kLaneMinRows || cols < kTileCols) {
    if (args.fetch_ahead) {
      run_dot_fetching(args);
    } else {
      run_dot(args);
    }
    return;
  }
  const u64 r1 = args.row_begin + rows / kTileRows * kTileRows;
  const u64 c1 = args.col_begin + cols / 8 * 8;
  {
    // Column blocks of at most 1 MiB of panels (the calling thread's kept scratch).
    const u64 block_cap = std::max(kTileCols, kPanelBlockDoubles / args.k / kTileCols * kTileCols);
    const u64 block = std::min(c1 - args.col_begin, block_cap);
    AlignedScratch panels((block + kTileCols - 1) / kTileCols * kTileCols * args.k);
    for (u64 j0 = args.col_begin; j0 < c1; j0 += block) {
      const u64 j1 = std::min(c1, j0 + block);
      pack_lane_cols(args.b + j0 * args.k, args.k, j1 - j0, 0, (j1 - j0 + kTileCols - 1) / kTileCols, panels.p);
      lane_region(args, args.row_begin, r1, j0, j1, panels.p, j0, false);
    }
  }
  run_leftovers(args, r1, c1);
}

// B's column panels for a split product, made once and read by every part.
// Panels of the columns [0, 8 (n / 8)), the last one possibly of 8 or 16 columns.
u64 panel_doubles(u64 k, u64 n) {
  return lane_depth(k) && n >= kTileCols ? (n / 8 * 8 + kTileCols - 1) / kTileCols * kTileCols * k : 0;
}

void pack_panels(const DotBlockArgs& args, u64 first, u64 end, double* panels) {
  pack_lane_cols(args.b, args.k, args.ldc / 8 * 8, first, end, panels);
}

// `run`, the whole lane tiles reading B from the panels of the product's columns [0, 8 (n / 8)) that
// pack_panels made (n = ldc); a region whose first column does not start a panel runs as `run` does.
void run_with_panels(const DotBlockArgs& args, const double* panels) {
  const u64 lane_cols = args.ldc / 8 * 8;
  const u64 rows = args.row_end > args.row_begin ? args.row_end - args.row_begin : 0;
  const u64 c_end = std::min(args.col_end, lane_cols);
  if (!lane_depth(args.k) || args.col_begin % kTileCols != 0 || rows < kTileRows ||
      c_end < args.col_begin + 8) {
    run(args);
    return;
  }
  const u64 r1 = args.row_begin + rows / kTileRows * kTileRows;
  const u64 c1 = args.col_begin + (c_end - args.col_begin) / 8 * 8;
  lane_region(args, args.row_begin, r1, args.col_begin, c1, panels, 0, true);
  run_leftovers(args, r1, c1);
}

}  // namespace

const DotBlockKernels kDotBlockAvx512 = {&run, &panel_doubles, &pack_panels, &run_with_panels};

}  // namespace zuna::detail
