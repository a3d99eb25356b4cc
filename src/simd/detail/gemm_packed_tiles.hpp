// Packed tiles: the row-update product with A and B packed into panels, written once over a lane type L and
// instantiated per vector instruction set in gemm_packed_<isa>.cpp (internal linkage, as every family body).
//
// The single-thread product blocks over registers (MR x NV*W micro-tiles), depth (KC) and rows (MC): a KC x NC
// block of B becomes NR-wide row panels, an MC x KC block of A becomes MR-tall column panels, and depth blocks
// are taken in ascending order. Products split over threads pack B the same way (`pack_b_panels`) and run
// rectangular tiles of C against the panels (`row_update_packed_tile`).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/failure.hpp"
#include "simd/detail/gemm_members.hpp"
#include "simd/detail/gemm_row_tiles.hpp"
#include "simd/gemm.hpp"

namespace tavrel::detail {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Packed B for products split over threads: depths of B are packed into NR-wide panels (depth blocks of KC,
// each block's panels side by side, p-major inside a panel), and threads run rectangular tiles (rows x panels)
// of C against panels that their caller locates (shared, or packed on the spot). Depth ranges are run in
// ascending order, depth blocks inside a tile too, so each element still sees p ascending; the columns past
// the last whole lane group go to the tile that holds the last panel.

template <class L, int NV>
inline u64 packed_panel_count(u64 n) {
  constexpr u64 NR = static_cast<u64>(NV) * L::W;
  const u64 nF = n - n % static_cast<u64>(L::W);
  return (nF + NR - 1) / NR;
}

// The same panels from a B stored column by column (b_cs != 1): a panel's rows are columns of the source, so
// W depths of W columns at a time are loaded as W vectors down the columns and turned over in registers (with
// ldb = 1; any other layout, and the depths past the last whole W, element by element). Values and zero padding
// are those of the row-by-row packing of B's row-major copy.
template <class L, int NV, u64 KC>
void pack_b_panels_by_columns(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, u64 panel_begin, u64 panel_end,
                              double* dst) {
  constexpr u64 W = static_cast<u64>(L::W);
  constexpr u64 NR = static_cast<u64>(NV) * W;
  const u64 nF = g.n - g.n % W;
  const u64 panels = panel_end - panel_begin;
  auto at = [&](u64 p, u64 j) { return g.b + static_cast<i64>(p) * g.ldb + static_cast<i64>(j) * g.b_cs; };
  for (u64 pc = k_begin; pc < k_end; pc += KC) {
    const u64 kc = std::min<u64>(KC, k_end - pc);
    double* block = dst + (pc - k_begin) * panels * NR;
    const u64 kW = g.ldb == 1 ? kc - kc % W : 0;
    for (u64 jp = panel_begin; jp < panel_end; ++jp) {
      const u64 j0 = jp * NR;
      const u64 width = std::min<u64>(NR, nF - j0);  // whole lane groups
      double* panel = block + (jp - panel_begin) * kc * NR;
      for (u64 p = 0; p < kW; p += W) {
        for (u64 v = 0; v < width; v += W) {
          const double* cols[W];
#pragma GCC unroll 8
          for (u64 r = 0; r < W; ++r) cols[r] = at(pc + p, j0 + v + r);
          typename L::V rows[W];
          L::transpose(cols, rows);
#pragma GCC unroll 8
          for (u64 t = 0; t < W; ++t) L::store(panel + (p + t) * NR + v, rows[t]);
        }
        for (u64 t = 0; t < W; ++t)
          for (u64 j = width; j < NR; ++j) panel[(p + t) * NR + j] = 0.0;
      }
      for (u64 p = kW; p < kc; ++p) {
        for (u64 j = 0; j < width; ++j) panel[p * NR + j] = *at(pc + p, j0 + j);
        for (u64 j = width; j < NR; ++j) panel[p * NR + j] = 0.0;
      }
    }
  }
}

// Depths [k_begin, k_end) of B as rows of n doubles (its row-major copy). A B lying column by column (ldb = 1):
// W depths of W columns at a time loaded down the columns and turned over in registers, W rows of the copy
// written start to end at a time (the other order, column groups outermost, wrote every line of the copy apart
// from the last and took a third longer at 128 x 128, half again as long at 256 x 256); the depths past the
// last whole W and the last n mod W columns, and any other layout, element by element.
template <class L>
void turn_b_rows(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, double* __restrict out) {
  constexpr u64 W = static_cast<u64>(L::W);
  const u64 n = g.n;
  auto at = [&](u64 p, u64 j) { return g.b + static_cast<i64>(p) * g.ldb + static_cast<i64>(j) * g.b_cs; };
  const u64 kW = g.ldb == 1 ? k_begin + (k_end - k_begin) / W * W : k_begin;
  const u64 nW = g.ldb == 1 ? n - n % W : 0;
  for (u64 p = k_begin; p < kW; p += W) {
    double* rows_out = out + (p - k_begin) * n;
    for (u64 j0 = 0; j0 < nW; j0 += W) {
      const double* cols[W];
#pragma GCC unroll 8
      for (u64 r = 0; r < W; ++r) cols[r] = at(p, j0 + r);
      typename L::V rows[W];
      L::transpose(cols, rows);
#pragma GCC unroll 8
      for (u64 t = 0; t < W; ++t) L::store(rows_out + t * n + j0, rows[t]);
    }
  }
  for (u64 p = k_begin; p < k_end; ++p) {
    double* row = out + (p - k_begin) * n;
    for (u64 j = p < kW ? nW : 0; j < n; ++j) row[j] = *at(p, j);
  }
}

template <class L, int NV, u64 KC>
void pack_b_panels(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, u64 panel_begin, u64 panel_end,
                   double* dst) {
  if (g.b_cs != 1) return pack_b_panels_by_columns<L, NV, KC>(g, k_begin, k_end, panel_begin, panel_end, dst);
  constexpr u64 NR = static_cast<u64>(NV) * L::W;
  const u64 nF = g.n - g.n % static_cast<u64>(L::W);
  const u64 panels = panel_end - panel_begin;
  for (u64 pc = k_begin; pc < k_end; pc += KC) {
    const u64 kc = std::min<u64>(KC, k_end - pc);
    double* block = dst + (pc - k_begin) * panels * NR;
    // Row by row across the panels: each row of B is read as one run (a panel at a time would read 8 NR bytes
    // per row, a new page every time for wide B, and wait on every line).
    for (u64 p = 0; p < kc; ++p) {
      const double* src = g.b + static_cast<i64>(pc + p) * g.ldb;
      for (u64 jp = panel_begin; jp < panel_end; ++jp) {
        const u64 j0 = jp * NR;
        const u64 width = std::min<u64>(NR, nF - j0);
        double* row = block + (jp - panel_begin) * kc * NR + p * NR;
        if (width == NR) {
#pragma GCC unroll 4
          for (int v = 0; v < NV; ++v) L::store(row + v * L::W, L::load(src + j0 + v * L::W));
        } else {
          std::memcpy(row, src + j0, width * sizeof(double));
          for (u64 j = width; j < NR; ++j) row[j] = 0.0;
        }
      }
    }
  }
}

// A tile of C (rows x panels) for depths [k_begin, k_end) against located panels of B. Without `kept`, A's rows
// are packed a depth block at a time into `a_scratch` (kc * mc doubles); with it (at most MC rows), every depth
// block has a place of its own in kept->data, packed by the first tile that runs on them and read as they are by
// the later ones.
template <class L, int MR, int NV, u64 KC, u64 MC>
void row_update_packed_tile(const GemmRowUpdateArgs& g, const GemmPanelSource& source, u64 k_begin, u64 k_end,
                            u64 row_begin, u64 row_end, u64 panel_begin, u64 panel_end, double* a_scratch,
                            GemmPackedRows* kept = nullptr) {
  constexpr u64 W = L::W;
  constexpr u64 NR = static_cast<u64>(NV) * W;
  static_assert(MC % MR == 0);
  if (row_end <= row_begin || k_end <= k_begin) return;
  const u64 n = g.n;
  const u64 nF = n - n % W;
  const u64 npanels = packed_panel_count<L, NV>(n);

  if (panel_begin < panel_end) {
    if (kept != nullptr && row_end - row_begin > MC) orlix::invariant_failure("kept rows of A exceed one row block");
    std::optional<AlignedBlock> own;
    if (a_scratch == nullptr && kept == nullptr) {
      const u64 kc_max = std::min<u64>(KC, k_end - k_begin);
      const u64 mc_max = std::min<u64>(MC, (row_end - row_begin + MR - 1) / MR * MR);
      a_scratch = own.emplace(kc_max * mc_max).p;
    }
    bool has_zero[MC / MR];
    alignas(64) double tile[MR * NR];
    for (u64 ic = row_begin; ic < row_end; ic += MC) {
      const u64 mc = std::min<u64>(MC, row_end - ic);
      const u64 mpanels = (mc + MR - 1) / MR;
      for (u64 pc = k_begin; pc < k_end; pc += KC) {
        const u64 kc = std::min<u64>(KC, k_end - pc);
        const bool zero_start = g.c_zero && pc == k_begin;
        // This depth block's packed rows and their zero flags.
        double* ablock = a_scratch;
        unsigned char* kept_zero = nullptr;
        if (kept != nullptr) {
          ablock = kept->data + (pc - k_begin) * mpanels * MR;
          kept_zero = kept->zero + (pc - k_begin) / KC * mpanels;
        }
        if (kept == nullptr || !kept->packed) {
          for (u64 ip = 0; ip < mpanels; ++ip) {
            const u64 i0 = ic + ip * MR;
            const u64 rows = std::min<u64>(MR, row_end - i0);
            has_zero[ip] = pack_a_panel_rows<L, MR>(g, i0, rows, pc, kc, ablock + ip * kc * MR);
            if (kept_zero != nullptr) kept_zero[ip] = has_zero[ip] ? 1 : 0;
          }
        } else {
          for (u64 ip = 0; ip < mpanels; ++ip) has_zero[ip] = kept_zero[ip] != 0;
        }
        for (u64 jp = panel_begin; jp < panel_end; ++jp) {
          const u64 j0 = jp * NR;
          const u64 width = std::min<u64>(NR, nF - j0);
          const double* bp = source.locate(source.ctx, pc, jp);
          for (u64 ip = 0; ip < mpanels; ++ip) {
            const u64 i0 = ic + ip * MR;
            const u64 rows = std::min<u64>(MR, row_end - i0);
            const double* ap = ablock + ip * kc * MR;
            double* cp = g.c + static_cast<i64>(i0) * g.ldc + static_cast<i64>(j0);
            const double* next = next_tile_of_block<MR, NR>(g, ic, ip, mpanels, j0, jp + 1 < panel_end);
            row_update_tile<L, MR, NV>(kc, PackedA<MR>{ap}, PackedB<NV * L::W>{bp}, cp, g.ldc, rows, width,
                                       has_zero[ip], next, zero_start, tile);
          }
        }
      }
    }
    if (kept != nullptr) kept->packed = true;
  }

  // The last n mod W columns go with the tile that holds the last panel.
  if (nF < n && panel_end == npanels) row_update_tail_columns(g, nF, row_begin, row_end, k_begin, k_end, g.c_zero);
}

// The single-thread product: column blocks of NC, depth blocks of KC (B packed once per block), row blocks of MC
// (A packed once per block), MR x NR tiles; the last n mod W columns after all of them.
template <class L, int MR, int NV, u64 KC, u64 MC, u64 NC>
void gemm_row_update_blocked(const GemmRowUpdateArgs& g) {
  constexpr u64 W = L::W;
  constexpr u64 NR = NV * W;
  static_assert(MC % MR == 0 && NC % NR == 0);
  const u64 m = g.m, k = g.k, n = g.n;
  if (m == 0 || k == 0 || n == 0) return;
  const u64 nF = n - n % W;  // columns updated with fused steps

  if (nF > 0) {
    const u64 nc_max = std::min<u64>(NC, (nF + NR - 1) / NR * NR);
    const u64 kc_max = std::min<u64>(KC, k);
    const u64 mc_max = std::min<u64>(MC, (m + MR - 1) / MR * MR);
    AlignedBlock bpack(kc_max * nc_max);
    AlignedBlock apack(kc_max * mc_max);
    bool panel_has_zero[MC / MR];
    alignas(64) double tile[MR * NR];

    for (u64 jc = 0; jc < nF; jc += NC) {
      const u64 nc = std::min<u64>(NC, nF - jc);
      const u64 npanels = (nc + NR - 1) / NR;
      for (u64 pc = 0; pc < k; pc += KC) {
        const u64 kc = std::min<u64>(KC, k - pc);
        // Pack B[pc .. pc+kc, jc .. jc+nc] into NR-wide panels, zero-padded on the right.
        pack_b_panels<L, NV, KC>(g, pc, pc + kc, jc / NR, jc / NR + npanels, bpack.p);
        for (u64 ic = 0; ic < m; ic += MC) {
          const u64 mc = std::min<u64>(MC, m - ic);
          const u64 mpanels = (mc + MR - 1) / MR;
          // Pack A[ic .. ic+mc, pc .. pc+kc] into MR-tall panels, p-major, zero-padded below.
          for (u64 ip = 0; ip < mpanels; ++ip) {
            const u64 i0 = ic + ip * MR;
            const u64 rows = std::min<u64>(MR, m - i0);
            panel_has_zero[ip] = pack_a_panel_rows<L, MR>(g, i0, rows, pc, kc, apack.p + ip * kc * MR);
          }
          for (u64 jp = 0; jp < npanels; ++jp) {
            const u64 j0 = jc + jp * NR;
            const u64 width = std::min<u64>(NR, jc + nc - j0);
            const double* bp = bpack.p + jp * kc * NR;
            for (u64 ip = 0; ip < mpanels; ++ip) {
              const u64 i0 = ic + ip * MR;
              const u64 rows = std::min<u64>(MR, m - i0);
              const double* ap = apack.p + ip * kc * MR;
              double* cp = g.c + static_cast<i64>(i0) * g.ldc + static_cast<i64>(j0);
              const double* next = next_tile_of_block<MR, NR>(g, ic, ip, mpanels, j0, jp + 1 < npanels);
              row_update_tile<L, MR, NV>(kc, PackedA<MR>{ap}, PackedB<NV * L::W>{bp}, cp, g.ldc, rows, width,
                                         panel_has_zero[ip], next, false, tile);
            }
          }
        }
      }
    }
  }

  // The last n mod W columns.
  if (nF < n) row_update_tail_columns(g, nF, 0, m, 0, k, false);
}

// The packed members of vector set L (GemmSet<L>'s blocking), defined by gemm_packed_<isa>.cpp.
template <class L>
struct PackedMembers {
  using S = GemmSet<L>;
  // Narrow products take the narrow kernel (reading C); fewer rows than kFewRows pack nothing (B is read once
  // anyway): the few-rows kernel, reading C.
  static void row_update(const GemmRowUpdateArgs& g) {
    GemmRowUpdateArgs rows = g;
    rows.c_zero = false;
    if (takes_narrow<L>(rows)) return S::narrow(rows);
    if (g.m >= kFewRows) return gemm_row_update_blocked<L, S::MR, S::NV, S::KC, S::MC, S::NC>(g);
    if (g.m > 0 && g.n > 0) S::few_rows(rows, 0);
  }
  static GemmPackedGeometry geometry(u64 n) {
    return {S::MR, static_cast<u64>(S::NV) * L::W, S::KC, S::MC, packed_panel_count<L, S::NV>(n)};
  }
  static void pack_b(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, u64 panel_begin, u64 panel_end,
                     double* packed) {
    pack_b_panels<L, S::NV, S::KC>(g, k_begin, k_end, panel_begin, panel_end, packed);
  }
  static void row_update_packed(const GemmRowUpdateArgs& g, const GemmPanelSource& source, u64 k_begin, u64 k_end,
                                u64 row_begin, u64 row_end, u64 panel_begin, u64 panel_end, double* a_scratch) {
    row_update_packed_tile<L, S::MR, S::NV, S::KC, S::MC>(g, source, k_begin, k_end, row_begin, row_end,
                                                          panel_begin, panel_end, a_scratch);
  }
  static void row_update_packed_rows(const GemmRowUpdateArgs& g, const GemmPanelSource& source, u64 k_begin,
                                     u64 k_end, u64 row_begin, u64 row_end, u64 panel_begin, u64 panel_end,
                                     GemmPackedRows& rows) {
    row_update_packed_tile<L, S::MR, S::NV, S::KC, S::MC>(g, source, k_begin, k_end, row_begin, row_end,
                                                          panel_begin, panel_end, nullptr, &rows);
  }
  static void turn_b(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, double* out) {
    turn_b_rows<L>(g, k_begin, k_end, out);
  }
};

}  // namespace
}  // namespace tavrel::detail
