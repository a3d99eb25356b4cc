// In-place tiles: the row-update product of a small product run as register tiles straight on A and B, written
// once over a lane type L and instantiated per vector instruction set in gemm_in_place_<isa>.cpp (internal
// linkage, as every family body). Thin products go to their own families through GemmSet<L>.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "simd/detail/gemm_members.hpp"
#include "simd/detail/gemm_row_tiles.hpp"
#include "simd/gemm.hpp"

namespace tavrel::detail {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Whether the MR rows of `a` hold an exact zero (either sign; NaN is not one) among depths 0 .. k-1: W depths of
// every row per step, four scans side by side (a compare and a move out of the mask per run, or-ed into one flag,
// took a fifth of a 100 x 256 x 8 product; eight scans do not fit AVX-512's seven mask registers).
template <class L, int MR>
inline bool rows_hold_zero(const RowsA<MR>& a, u64 k) {
  constexpr u64 W = static_cast<u64>(L::W);
  constexpr int S = MR < 4 ? MR : 4;
  typename L::ZeroScan scan[S];
#pragma GCC unroll 16
  for (int s = 0; s < S; ++s) scan[s] = L::zero_scan_start();
  u64 p = 0;
  for (; p + W <= k; p += W) {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) scan[r % S] = L::zero_scan(scan[r % S], L::load(a.row[r] + p));
  }
  bool zero = false;
  for (int s = 0; s < S; ++s) zero |= L::zero_seen(scan[s]);
  for (int r = 0; r < MR; ++r) {
    for (u64 q = p; q < k; ++q) zero |= a.row[r][q] == 0.0;
  }
  return zero;
}

// Panels of a column-major A that the direct tiles copy together (see row_update_direct).
inline constexpr u64 kColumnGroup = 4;

// Panels t < q of rows i0 + t MR of a column-major A (a_rs = 1), all depths, into dst + t k MR (the layout of
// pack_a_panel), read a depth at a time across the q panels; zero[t]: panel t holds an exact zero.
template <int MR>
inline void pack_a_column_group(const GemmRowUpdateArgs& g, u64 i0, u64 q, u64 k, double* __restrict dst,
                                bool* zero) {
  const double* base = g.a + static_cast<i64>(i0);
  for (u64 p = 0; p < k; ++p) {
    const double* src = base + static_cast<i64>(p) * g.a_cs;
    for (u64 t = 0; t < q; ++t) {
#pragma GCC unroll 16
      for (int r = 0; r < MR; ++r) dst[(t * k + p) * MR + static_cast<u64>(r)] = src[t * MR + static_cast<u64>(r)];
    }
  }
  for (u64 t = 0; t < q; ++t) {
    unsigned z = 0;
    const double* panel = dst + t * k * MR;
    for (u64 x = 0; x < k * MR; ++x) z |= panel[x] == 0.0 ? 1u : 0u;
    zero[t] = z != 0;
  }
}

// Any other small product: MR x NV*W register tiles straight on A and B (no packing, no scratch). A tile whose
// rows of A hold a zero runs the skipping kernel; the last columns of whole lane groups run the narrower
// kernel; the last n mod W columns, product and sum rounded apart, take the rows of C in the lanes (the narrow
// kernel, or the matrix x vector one for a single column: W elements a step where one at a time took as long as
// all the other columns, 100 x 256 x 17 on one thread 80 -> 14 us). Products of fewer than 8 rows, and the last
// m mod MR rows of the others, run as few-row products (gemm_few_rows.hpp).
// A's rows of a tile are copied an MR-tall panel at a time (pack_a_panel_rows, as the blocked kernel packs them,
// whatever A's strides) and the zero test runs on the copy: every tile of the row block then broadcasts its A
// values from one run of doubles at fixed offsets, with no address arithmetic per row and depth (read where A lies,
// the micro-tile spent about as many instructions on addresses as on multiply-adds). A column-major A whose
// columns lie kFarRows doubles apart or more (the transposed-A route of a weight gradient, G.T x X) gained most:
// a tile's A values of each depth sat in a page of their own, in the same few sets of the first-level cache
// (512 x 512 x 128 on one thread: 1.6 -> 0.9 ms); row-major A on one thread, Python, best, alternating builds:
// 512 x 128 x 128 236-239 -> 222 us, 512 x 128 x 512 (B rows far apart) 929-933 -> 869-883 us. A column-major A is
// copied kColumnGroup panels at a time, depth by depth (pack_a_column_group): a panel alone read one line of each
// of A's columns, a page or a quarter of one apart, which the hardware does not fetch ahead; a group reads four
// lines side by side (one thread, C++, A out of the caches first | left in them, us: 512 x 512 x 128 1104-1133 |
// 980-1014 -> 988-1000 | 942-944, 128 x 512 x 128 284-300 | 205 -> 257-260 | 215; Python, alternating builds,
// best: 512 x 512 x 128 998-1025 -> 913-923 us, 128 x 512 x 128 the same).
// Fewer whole lane groups than a tile holds (8 or 16 columns on AVX-512, 4 or 8 on AVX2) of a row-major A read A
// where it lies (RowsA: each multiply-add broadcasts A(i, p) from row i's address) and test a panel for zeros by
// vector compares over its rows: turning a panel over cost more than its one tile (on one thread, 100 x 256 x 8
// spent a third of its time packing). The last m mod MR rows, and products of 2 .. 7 such rows, run one more
// full-height tile whose missing rows repeat the last, on a copy of their rows of C: the few-rows kernel stores C
// every four depths and waits on it, and took 2.5 times a tile's time per row. (One thread, C++, best: 100 x 256
// x 8 10.1 -> 8.2 us, AVX2 12.3 -> 10.0 us; 100 x 256 x 16 15.1 -> 12.6 us; 512 x 256 x 8 49 -> 39 us, AVX2 64 ->
// 57 us; 13 x 256 x 8 2.1 -> 1.5 us; 4 x 256 x 8 1.17 -> 0.93 us, AVX2 1.36 -> 0.49 us.)
// kFar: see DirectB (gemm_row_tiles.hpp).
template <class L, int MR, int NV, bool kFar>
void row_update_direct(const GemmRowUpdateArgs& g) {
  constexpr u64 W = L::W;
  constexpr u64 NR = static_cast<u64>(NV) * W;
  const u64 m = g.m, k = g.k, n = g.n;
  const u64 nF = n - n % W;
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (g.c_zero)
      for (u64 i = 0; i < m; ++i) std::fill_n(g.c + static_cast<i64>(i) * g.ldc, n, 0.0);
    return;
  }
  u64 i0 = 0;
  const bool by_columns = g.a_rs == 1;
  const bool in_place = !by_columns && g.a_cs == 1 && nF > 0 && nF < NR;
  if (m >= kFewRows || (in_place && m > 1)) {
    std::optional<AlignedBlock> panel;
    if (nF > 0 && !in_place) panel.emplace(static_cast<u64>(MR) * k * (by_columns ? kColumnGroup : 1));
    auto tiles = [&](const auto& a, bool has_zero, double* crow) {
      u64 j0 = 0;
      for (; j0 + NR <= nF; j0 += NR) {
        const DirectB<kFar> b{g.b + j0, g.ldb};
        if (has_zero) {
          row_update_micro<L, MR, NV, true>(k, a, b, crow + j0, g.ldc, nullptr, g.c_zero);
        } else {
          row_update_micro<L, MR, NV, false>(k, a, b, crow + j0, g.ldc, nullptr, g.c_zero);
        }
      }
      if (j0 < nF) {
        row_update_micro_narrow<L, MR, NV>((nF - j0) / W, has_zero, k, a, DirectB<kFar>{g.b + j0, g.ldb}, crow + j0,
                                           g.ldc, g.c_zero);
      }
    };
    if (nF == 0) {
      i0 = m - m % MR;
    } else if (by_columns) {
      bool zero[kColumnGroup];
      while (i0 + MR <= m) {
        const u64 q = std::min<u64>(kColumnGroup, (m - i0) / MR);
        pack_a_column_group<MR>(g, i0, q, k, panel->p, zero);
        for (u64 t = 0; t < q; ++t) {
          tiles(PackedA<MR>{panel->p + t * k * MR}, zero[t], g.c + static_cast<i64>(i0 + t * MR) * g.ldc);
        }
        i0 += q * MR;
      }
    } else if (in_place) {
      RowsA<MR> a;
      const DirectB<kFar> b{g.b, g.ldb};
      for (; i0 + MR <= m; i0 += MR) {
        for (int r = 0; r < MR; ++r) a.row[r] = g.a + static_cast<i64>(i0 + static_cast<u64>(r)) * g.a_rs;
        row_update_micro_narrow<L, MR, NV>(nF / W, rows_hold_zero<L, MR>(a, k), k, a, b,
                                           g.c + static_cast<i64>(i0) * g.ldc, g.ldc, g.c_zero);
      }
      if (i0 < m) {
        // The last m mod MR rows: a full-height tile whose missing rows repeat the last one, on a copy of C's rows.
        const u64 rows = m - i0;
        for (int r = 0; r < MR; ++r) {
          a.row[r] = g.a + static_cast<i64>(i0 + std::min(static_cast<u64>(r), rows - 1)) * g.a_rs;
        }
        alignas(64) double tile[MR * NR];
        for (u64 r = 0; r < static_cast<u64>(MR); ++r) {
          const double* crow = g.c + static_cast<i64>(i0 + r) * g.ldc;
          for (u64 j = 0; j < nF; ++j) tile[r * nF + j] = r < rows && !g.c_zero ? crow[j] : 0.0;
        }
        row_update_micro_narrow<L, MR, NV>(nF / W, rows_hold_zero<L, MR>(a, k), k, a, b, tile, static_cast<i64>(nF),
                                           false);
        for (u64 r = 0; r < rows; ++r) std::copy_n(tile + r * nF, nF, g.c + static_cast<i64>(i0 + r) * g.ldc);
        i0 = m;
      }
    } else {
      for (; i0 + MR <= m; i0 += MR) {
        const bool has_zero = pack_a_panel_rows<L, MR>(g, i0, MR, 0, k, panel->p);
        tiles(PackedA<MR>{panel->p}, has_zero, g.c + static_cast<i64>(i0) * g.ldc);
      }
    }
    if (nF < n) {
      GemmRowUpdateArgs tail = g;
      tail.b += nF;
      tail.c += nF;
      tail.m = i0;
      tail.n = n - nF;
      if (tail.n == 1) {
        GemmSet<L>::matvec(tail, 0, i0);
      } else {
        GemmSet<L>::narrow(tail);
      }
    }
  }
  if (i0 < m) GemmSet<L>::few_rows(g, i0);
}

// The serial row-update product of a small or thin product: a narrow product, vector x matrix, matrix x vector
// (each through the set's member of its family, compiled apart), or in-place tiles.
template <class L>
void row_update_small(const GemmRowUpdateArgs& g) {
  using S = GemmSet<L>;
  if (takes_narrow<L>(g)) return S::narrow(g);
  if (g.m == 1) return S::one_row(g);
  if (g.n == 1) return S::matvec(g, 0, g.m);
  const u64 row_gap = g.ldb < 0 ? static_cast<u64>(0) - static_cast<u64>(g.ldb) : static_cast<u64>(g.ldb);
  if (row_gap >= static_cast<u64>(kFarRows) || g.k * row_gap > kFarB) {
    row_update_direct<L, S::MR, S::NV, true>(g);
  } else {
    row_update_direct<L, S::MR, S::NV, false>(g);
  }
}

}  // namespace
}  // namespace tavrel::detail
