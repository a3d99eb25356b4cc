// Few-row products: the row-update product of fewer than kFewRows rows of C (gemm_members.hpp), written once
// over a lane type L and instantiated per vector instruction set in gemm_few_rows_<isa>.cpp (internal linkage, as
// every family body).
//
// A product of R < 8 rows (m itself, or the last m mod MR rows of a direct product): for each depth p ascending
// whose A(i, p) is not 0, C row i += A(i, p) * B row p, all R rows from one pass over B row p. B is read once,
// row by row in storage order, the depths of a few rows at a time against a block of C's R rows that stays in
// the first-level cache; nothing is packed and no row is padded. Depths where every one of the R rows of A holds
// an exact zero are dropped (their rows of B are not read); a pass whose depths hold a zero in some row masks
// those steps (fma(0, b, c) is not c for b = inf/NaN or c = -0). The last n mod W columns take the product and
// the sum rounded apart, all R rows in one partial vector each. Per element the terms of the row updates, in
// ascending p. (2 x 400 x 500 on one thread, B in the second-level cache: 81 -> 28 us against 8-row tiles with
// 6 rows of padding; vector x matrix as before, 1 x 4096 x 4096 about 9.5 ms, the speed one core streams B.)
// A B that does not lie row by row (b_cs != 1) is turned over a block of 256 depths x 64 columns at a time into a
// scratch block of rows, element by element, so it is still read once; the passes then read the scratch rows.
// B lying column by column (x @ W.T) has a kernel of its own (below).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "simd/detail/gemm_row_tiles.hpp"
#include "simd/gemm.hpp"

namespace tavrel::detail {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Depths [p0, p1) x columns [j0, j1) of B into rows of `stride` doubles: out[(p - p0) * stride + j - j0].
inline void turn_b_block(const GemmRowUpdateArgs& g, u64 p0, u64 p1, u64 j0, u64 j1, double* __restrict out,
                         u64 stride) {
  for (u64 p = p0; p < p1; ++p) {
    const double* brow = g.b + static_cast<i64>(p) * g.ldb;
    for (u64 j = j0; j < j1; ++j) out[(p - p0) * stride + (j - j0)] = brow[static_cast<i64>(j) * g.b_cs];
  }
}

// The same product with B lying column by column (ldb = 1, x @ W.T): per group of W columns, W depths at a time are
// loaded down the W columns and turned over in registers (the lane types' W x W transpose), and each of the R rows
// takes its W steps from them at once, so C's R rows of G groups stay in registers over a block of depths and B is
// read once, each column's depths in storage order. Blocks of W depths where some row of A holds a zero take the
// masked steps; the depths past the last whole W gather their W values one by one; the last n mod W columns are the
// row update's twice-rounded columns, read where B lies. The values of A and the zero flags of a block of 256
// depths are read once for all groups of columns. (One thread, against packing B for 8-row tiles: 2 x 400 x 500 123
// -> 38 us, 4 x 512 x 512 186 -> 72 us, 7 x 512 x 512 192 -> 86 us; the turned scratch block of the general case
// took 62, 105 and 158 us.)
template <class L, int R>
void row_update_few_rows_by_columns(const GemmRowUpdateArgs& g) {
  using V = typename L::V;
  constexpr u64 W = L::W;
  constexpr u64 G = W == 8 ? (R <= 2 ? 4 : R <= 4 ? 2 : 1) : (R <= 2 ? 2 : 1);  // groups held in registers
  constexpr u64 kDepths = 256;  // depths whose values of A are read once for every group of columns
  const u64 n = g.n, k = g.k, nF = n - n % W;
  auto col = [&](u64 j) { return g.b + static_cast<i64>(j) * g.b_cs; };
  double av[kDepths][R];
  bool zero[kDepths / W + 1];
  for (u64 p0 = 0; p0 < k; p0 += kDepths) {
    const u64 p1 = std::min(k, p0 + kDepths), kd = p1 - p0, kW = kd - kd % W;
    for (u64 q = 0; q < kd; q += W) zero[q / W] = false;
    for (u64 q = 0; q < kd; ++q)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        av[q][r] = g.a[static_cast<i64>(r) * g.a_rs + static_cast<i64>(p0 + q) * g.a_cs];
        zero[q / W] |= av[q][r] == 0.0;
      }
    const bool from_zero = g.c_zero && p0 == 0;
    auto run = [&]<u64 NG>(u64 j0) {
      V acc[NG][R];
#pragma GCC unroll 4
      for (u64 q = 0; q < NG; ++q)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
          acc[q][r] = from_zero ? L::zero() : L::load(g.c + static_cast<i64>(r) * g.ldc + static_cast<i64>(j0 + q * W));
      for (u64 p = 0; p < kW; p += W) {
#pragma GCC unroll 4
        for (u64 q = 0; q < NG; ++q) {
          const double* cols[W];
          for (u64 l = 0; l < W; ++l) cols[l] = col(j0 + q * W + l) + (p0 + p);
          V rows[W];
          L::transpose(cols, rows);
          if (zero[p / W]) {
            for (u64 t = 0; t < W; ++t)
#pragma GCC unroll 8
              for (int r = 0; r < R; ++r) acc[q][r] = L::fma_skip_zero(L::set1(av[p + t][r]), rows[t], acc[q][r]);
          } else {
            for (u64 t = 0; t < W; ++t)
#pragma GCC unroll 8
              for (int r = 0; r < R; ++r) acc[q][r] = L::fma(L::set1(av[p + t][r]), rows[t], acc[q][r]);
          }
        }
      }
      for (u64 p = kW; p < kd; ++p) {
        alignas(64) double row[NG * W];
        for (u64 l = 0; l < NG * W; ++l) row[l] = col(j0 + l)[p0 + p];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          const V a = L::set1(av[p][r]);
#pragma GCC unroll 4
          for (u64 q = 0; q < NG; ++q) acc[q][r] = L::fma_skip_zero(a, L::load(row + q * W), acc[q][r]);
        }
      }
#pragma GCC unroll 4
      for (u64 q = 0; q < NG; ++q)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
          L::store(g.c + static_cast<i64>(r) * g.ldc + static_cast<i64>(j0 + q * W), acc[q][r]);
    };
    u64 j0 = 0;
    for (; j0 + G * W <= nF; j0 += G * W) run.template operator()<G>(j0);
    for (; j0 < nF; j0 += W) run.template operator()<1>(j0);
  }
  if (nF < n) row_update_tail_columns(g, nF, 0, static_cast<u64>(R), 0, k, g.c_zero);
}

template <class L, int R>
void row_update_few_rows(const GemmRowUpdateArgs& g) {
  static_assert(R >= 1 && R < 8, "few rows");
  using V = typename L::V;
  constexpr u64 W = L::W;
  constexpr u64 kDepths = 256;  // depths gathered per pass over C
  constexpr u64 kColumns = 4096 / static_cast<u64>(R) / W * W;  // C block: 32 KiB of its rows
  constexpr u64 kTurnedColumns = 64;                             // C block when B is turned over
  constexpr u64 D = 4;          // depths per pass over a C block (8: twice the time, registers run out)
  const u64 n = g.n, nF = n - n % W;
  const bool turned = g.b_cs != 1;
  const u64 block = turned ? kTurnedColumns : kColumns;
  constexpr u64 kStride = kTurnedColumns + W;  // a turned block's row: its columns and the last n mod W
  std::optional<AlignedBlock> scratch;
  if (turned) scratch.emplace(kDepths * kStride);
  double* c[R];
  for (int r = 0; r < R; ++r) {
    c[r] = g.c + static_cast<i64>(r) * g.ldc;
    if (g.c_zero) std::fill(c[r], c[r] + n, 0.0);
  }
  u64 idx[kDepths];
  double av[kDepths][R];
  bool zero[kDepths];
  for (u64 p0 = 0; p0 < g.k; p0 += kDepths) {
    const u64 p1 = std::min(g.k, p0 + kDepths);
    u64 count = 0;
    for (u64 p = p0; p < p1; ++p) {
      unsigned zeros = 0;
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const double a = g.a[static_cast<i64>(r) * g.a_rs + static_cast<i64>(p) * g.a_cs];
        av[count][r] = a;
        zeros += a == 0.0 ? 1u : 0u;
      }
      if (zeros == static_cast<unsigned>(R)) continue;
      idx[count] = p;
      zero[count++] = zeros != 0;
    }
    // Row of gathered depth t from column `jbase` on: B itself (jbase 0), or the turned block of columns.
    const double* rows = g.b;
    i64 ld = g.ldb;
    u64 jbase = 0;
    auto brow = [&](u64 t) { return rows + static_cast<i64>(idx[t] - (turned ? p0 : 0)) * ld; };
    // Depths t .. t + DN - 1 of the gathered list on columns [j0, j1) of every row.
    auto pass = [&]<u64 DN, bool kSkip>(u64 t, u64 j0, u64 j1) {
      const double* b[DN];
      V a[DN][R];
#pragma GCC unroll 4
      for (u64 d = 0; d < DN; ++d) {
        b[d] = brow(t + d);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[d][r] = L::set1(av[t + d][r]);
      }
      for (u64 j = j0; j < j1; j += W) {
        V bv[DN];
#pragma GCC unroll 4
        for (u64 d = 0; d < DN; ++d) bv[d] = L::load(b[d] + (j - jbase));
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          V x = L::load(c[r] + j);
#pragma GCC unroll 4
          for (u64 d = 0; d < DN; ++d) {
            if constexpr (kSkip) {
              x = L::fma_skip_zero(a[d][r], bv[d], x);
            } else {
              x = L::fma(a[d][r], bv[d], x);
            }
          }
          L::store(c[r] + j, x);
        }
      }
    };
    // Column blocks of whole lane groups; the last one also takes the last n mod W columns.
    u64 j0 = 0;
    do {
      const u64 j1 = std::min(nF, j0 + block), jt = j1 == nF ? n : j1;
      if (turned) {
        turn_b_block(g, p0, p1, j0, jt, scratch->p, kStride);
        rows = scratch->p;
        ld = static_cast<i64>(kStride);
        jbase = j0;
      }
      u64 t = 0;
      for (; t + D <= count; t += D) {
        bool skip = false;
        for (u64 d = 0; d < D; ++d) skip |= zero[t + d];
        if (skip) {
          pass.template operator()<D, true>(t, j0, j1);
        } else {
          pass.template operator()<D, false>(t, j0, j1);
        }
      }
      for (; t < count; ++t) {
        if (zero[t]) {
          pass.template operator()<1, true>(t, j0, j1);
        } else {
          pass.template operator()<1, false>(t, j0, j1);
        }
      }
      if (jt > j1) {
        const int active = static_cast<int>(jt - j1);
        V x[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) x[r] = L::load_partial(c[r] + nF, active);
        for (u64 u = 0; u < count; ++u) {
          const V bv = L::load_partial(brow(u) + (nF - jbase), active);
#pragma GCC unroll 8
          for (int r = 0; r < R; ++r) {
            const V a = L::set1(av[u][r]);
            x[r] = L::add_skip_zero(a, L::mul(bv, a), x[r]);
          }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) L::store_partial(c[r] + nF, x[r], active);
      }
      j0 = j1;
    } while (j0 < nF);
  }
}

// Rows [i0, m) of a product, fewer than kFewRows, through the instance for their count.
template <class L>
void row_update_few_rows_from(const GemmRowUpdateArgs& g, u64 i0) {
  GemmRowUpdateArgs rows = g;
  rows.a += static_cast<i64>(i0) * g.a_rs;
  rows.c += static_cast<i64>(i0) * g.ldc;
  rows.m = g.m - i0;
  [&]<int... R>(std::integer_sequence<int, R...>) {
    const bool by_columns = rows.b_cs != 1 && rows.ldb == 1;
    ((rows.m != static_cast<u64>(R + 1)  ? void()
      : by_columns                       ? row_update_few_rows_by_columns<L, R + 1>(rows)
                                         : row_update_few_rows<L, R + 1>(rows)),
     ...);
  }(std::make_integer_sequence<int, 7>{});
}

}  // namespace
}  // namespace tavrel::detail
