// Narrow products: the row-update product of 2 .. 15 columns of C that are not a whole number of lane groups
// (narrow_product, simd/gemm.hpp), written once over a lane type L and instantiated per vector instruction set in
// gemm_narrow_<isa>.cpp (internal linkage, as every family body; the entries are declared in gemm_members.hpp).
//
// W rows of one column of C per vector, so that every column takes W elements a
// step, the last n mod W too (a vector per row would hold only those few columns, and a scalar per element would
// wait for each sum before the next). A row-major A is read W depths of W rows at a time and turned over in
// registers; a column-major A gives the rows of a depth as they lie; other strides and the depths past the last
// whole W gather them one by one. B(p, j) is broadcast from memory: from B's rows where they lie one after the
// other (row-major B), else from a copy of B in blocks of W depths, each holding the W depths of column 0, then of
// column 1, ..., as vectors read down B's columns (no turning over: B lying column by column, x @ W.T, is copied
// a whole vector a step, and every value's place in a block is known to the compiler); a product of a few rows
// reads such a B where it lies (kNarrowDirectRows). A pass holds the columns
// of C in registers for a group of W rows over all depths; steps whose W values of A hold a zero are masked.
// (x @ W.T on one thread, C++: 100 x 256 x 10 70 -> 10.6 us, 100 x 256 x 3 62 -> 6.3 us, 8 x 256 x 10 7 -> 1.3 us.)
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

// Columns of C in one pass: with the W transposed depths they fill the registers (32 of AVX-512, 16 of AVX2).
template <class L>
inline constexpr u64 kNarrowPassColumns = L::W == 8 ? 15 : 8;

// Where a pass reads B(p, j0 + j): kRows, at rows[p * ldb + j] (B's rows, column stride 1); kBlocks, at
// rows[(p / W) * block + j * W + p % W] (the copy in blocks of W depths, `block` doubles apart); kColumns, at
// rows[p * ldb + j * cs] (B where it lies, any strides: a product of few rows, which would read a copy no more
// often than B itself).
enum class NarrowRead { kRows, kBlocks, kColumns };
struct NarrowB {
  const double* rows;
  i64 ldb;
  u64 block;
  i64 cs;
};

// A pass: G groups of W rows of C and A from g.c and g.a (the first `rows` of them, 0 < rows <= G * W; only a pass
// of one group is short: its missing rows read the last row again, and their lanes are never stored), columns
// [j0, j0 + F + T): F fused ones, then T whose product and sum are rounded apart (those past the last whole lane
// group of the product). A step whose W values of A hold a zero is masked (the zero test on the values turned over
// costs less than a pass over A beforehand).
// Flattened: the transposes and steps must be inlined for the accumulators to stay in registers, which GCC's size
// limits do not always grant on their own.
template <class L, int F, int T, int G, NarrowRead kRead>
[[gnu::flatten]] void narrow_pass(const GemmRowUpdateArgs& g, const NarrowB& nb, u64 rows, u64 j0) {
  using V = typename L::V;
  constexpr u64 W = L::W;
  constexpr int N = F + T;
  constexpr bool kBlocks = kRead == NarrowRead::kBlocks;
  // Doubles between B(p, j) and B(p, j + 1).
  const i64 jstep = kRead == NarrowRead::kBlocks ? static_cast<i64>(W) : kRead == NarrowRead::kRows ? 1 : nb.cs;
  const u64 k = g.k;
  auto c_at = [&](u64 r, int j) -> double& { return g.c[static_cast<i64>(r) * g.ldc + static_cast<i64>(j0) + j]; };
  const double* arow[G][W];
  for (int q = 0; q < G; ++q)
    for (u64 r = 0; r < W; ++r) arow[q][r] = g.a + static_cast<i64>(std::min(q * W + r, rows - 1)) * g.a_rs;
  auto a_at = [&](u64 r, u64 p) { return arow[r / W][r % W] + static_cast<i64>(p) * g.a_cs; };
  // B(p, j0) ...: for depth p, the element of column j0 + j lies jstep * j further.
  auto b_row = [&](u64 p) {
    if constexpr (kBlocks) {
      return nb.rows + (p / W) * nb.block + j0 * W + p % W;
    } else {
      return nb.rows + static_cast<i64>(p) * nb.ldb + static_cast<i64>(j0) * jstep;
    }
  };
  alignas(64) double buf[N][W];
  V acc[G][N];
  for (int q = 0; q < G; ++q) {
    if (g.c_zero) {
#pragma GCC unroll 16
      for (int j = 0; j < N; ++j) acc[q][j] = L::zero();
      continue;
    }
    for (u64 r = 0; r < W; ++r)
      for (int j = 0; j < N; ++j) buf[j][r] = q * W + r < rows ? c_at(q * W + r, j) : 0.0;
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) acc[q][j] = L::load(buf[j]);
  }
  // One depth of the W rows in `col` into the N columns of one group, B's values from `bp`.
  auto step = [&]<bool kSkip>(V (&a)[N], V col, const double* bp) {
#pragma GCC unroll 16
    for (int j = 0; j < F; ++j) {
      const V bv = L::set1(bp[j * jstep]);
      a[j] = kSkip ? L::fma_skip_zero(col, bv, a[j]) : L::fma(col, bv, a[j]);
    }
#pragma GCC unroll 16
    for (int j = F; j < N; ++j) {
      const V prod = L::mul(L::set1(bp[j * jstep]), col);
      a[j] = kSkip ? L::add_skip_zero(col, prod, a[j]) : L::add(prod, a[j]);
    }
  };
  // A depth on its own (column-major A, the depths past the last whole W, other strides).
  auto one_depth = [&](V (&a)[N], V col, u64 p) {
    if (L::zero_bits(col) == 0) {
      step.template operator()<false>(a, col, b_row(p));
    } else {
      step.template operator()<true>(a, col, b_row(p));
    }
  };
  u64 p = 0;
  if (g.a_cs == 1) {
    for (; p + W <= k; p += W) {
      const double* bp = b_row(p);
#pragma GCC unroll 4
      for (int q = 0; q < G; ++q) {
        const double* src[W];
        for (u64 r = 0; r < W; ++r) src[r] = a_at(q * W + r, p);
        V col[W];
        L::transpose(src, col);
        typename L::ZeroScan scan = L::zero_scan_start();
#pragma GCC unroll 8
        for (u64 t = 0; t < W; ++t) scan = L::zero_scan(scan, col[t]);
        const bool zero = L::zero_seen(scan);
        auto b_at = [&](u64 t) { return kBlocks ? bp + t : bp + static_cast<i64>(t) * nb.ldb; };
        if (!zero) {
#pragma GCC unroll 8
          for (u64 t = 0; t < W; ++t) step.template operator()<false>(acc[q], col[t], b_at(t));
        } else {
#pragma GCC unroll 8
          for (u64 t = 0; t < W; ++t) step.template operator()<true>(acc[q], col[t], b_at(t));
        }
      }
    }
  } else if (g.a_rs == 1) {
    // The rows of a depth lie side by side; a short group's are read alone.
    const int last = static_cast<int>(rows - (G - 1) * W);
    for (; p < k; ++p) {
#pragma GCC unroll 4
      for (int q = 0; q < G; ++q) {
        const double* src = a_at(q * W, p);
        one_depth(acc[q], q + 1 < G || last == static_cast<int>(W) ? L::load(src) : L::load_partial(src, last), p);
      }
    }
  }
  for (; p < k; ++p) {
    for (int q = 0; q < G; ++q) {
      alignas(64) double col[W];
      for (u64 r = 0; r < W; ++r) col[r] = *a_at(q * W + r, p);
      one_depth(acc[q], L::load(col), p);
    }
  }
  for (int q = 0; q < G; ++q) {
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) L::store(buf[j], acc[q][j]);
    for (u64 r = 0; r < W && q * W + r < rows; ++r)
      for (int j = 0; j < N; ++j) c_at(q * W + r, j) = buf[j][r];
  }
}

// A product of one row (vector x matrix): here the lanes hold neighbouring columns, since a lane per row would
// leave all but one idle. Columns [j0, j0 + F + T) as F / W fused vectors and one of the T
// others; each depth is one step of every vector, its whole step skipped where A(0, p) is 0 (fma_skip_zero,
// add_skip_zero), so only the chains of dependent sums bound the time. B's rows are read as vectors where they lie
// one after the other; a B lying column by column is turned over W depths at a time in registers (the last one
// or two columns, where the member can, by a permute per depth of their W depths); other layouts
// are gathered a depth at a time. B is read where it lies, any strides.
template <class L, int F, int T>
[[gnu::flatten]] void narrow_row(const GemmRowUpdateArgs& g, u64 j0) {
  using V = typename L::V;
  constexpr u64 W = L::W;
  constexpr int NF = F / static_cast<int>(W);  // fused vectors
  constexpr int NV = NF + (T > 0 ? 1 : 0);     // vectors of C
  const u64 k = g.k;
  double* c = g.c + j0;
  V acc[NV];
#pragma GCC unroll 4
  for (int v = 0; v < NV; ++v) {
    const int width = v < NF ? static_cast<int>(W) : T;
    acc[v] = g.c_zero ? L::zero() : width == static_cast<int>(W) ? L::load(c + v * W) : L::load_partial(c + v * W, width);
  }
  // Depth p: `row(v)` gives the values of B(p, j0 + v * W + l) in lane l of vector v.
  auto step = [&](double av, auto&& row) {
    const V a = L::set1(av);
#pragma GCC unroll 4
    for (int v = 0; v < NF; ++v) acc[v] = L::fma_skip_zero(a, row(v), acc[v]);
    if constexpr (T > 0) acc[NF] = L::add_skip_zero(a, L::mul(row(NF), a), acc[NF]);
  };
  auto a_at = [&](u64 p) { return g.a[static_cast<i64>(p) * g.a_cs]; };
  const double* b = g.b + static_cast<i64>(j0) * g.b_cs;
  u64 p = 0;
  if (g.b_cs == 1) {
    for (; p < k; ++p) {
      const double* bp = b + static_cast<i64>(p) * g.ldb;
      step(a_at(p), [&](int v) { return v < NF ? L::load(bp + v * W) : L::load_partial(bp + v * W, T); });
    }
  } else if (g.ldb == 1) {
    for (; p + W <= k; p += W) {
      V rows[NV][W];
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) {
        if constexpr (T <= 2 && requires(V x) { L::pair_lanes(x, x, 0); }) {
          // One or two columns: a permute per depth from the W depths of each, not a whole W x W turn.
          if (v == NF) {
            const double* c0 = b + static_cast<i64>(F) * g.b_cs + static_cast<i64>(p);
            const V x = L::load(c0), y = T == 2 ? L::load(c0 + g.b_cs) : x;
#pragma GCC unroll 8
            for (u64 t = 0; t < W; ++t) rows[v][t] = L::pair_lanes(x, y, static_cast<int>(t));
            continue;
          }
        }
        const u64 width = v < NF ? W : static_cast<u64>(T);
        const double* cols[W];
        for (u64 l = 0; l < W; ++l) cols[l] = b + static_cast<i64>(v * W + std::min(l, width - 1)) * g.b_cs + static_cast<i64>(p);
        L::transpose(cols, rows[v]);
      }
#pragma GCC unroll 8
      for (u64 t = 0; t < W; ++t) step(a_at(p + t), [&](int v) { return rows[v][t]; });
    }
  }
  for (; p < k; ++p) {
    alignas(64) double row[NV * W];
    for (u64 j = 0; j < static_cast<u64>(F + T); ++j) row[j] = b[static_cast<i64>(p) * g.ldb + static_cast<i64>(j) * g.b_cs];
    step(a_at(p), [&](int v) { return L::load(row + v * W); });
  }
#pragma GCC unroll 4
  for (int v = 0; v < NV; ++v) {
    if (v < NF) {
      L::store(c + v * W, acc[v]);
    } else {
      L::store_partial(c + v * W, acc[v], T);
    }
  }
}

// Columns [j0, j0 + F + T) of every row, a group of W rows at a time (two for a single column, whose sums would
// otherwise wait on each other: with more columns the transposes, not the sums, bound the time); a product of one
// row on its own.
template <class L, int F, int T, NarrowRead kRead>
void narrow_columns(const GemmRowUpdateArgs& g, const NarrowB& nb, u64 j0) {
  constexpr u64 W = L::W;
  constexpr int N = F + T;
  constexpr int G = N <= 1 ? 2 : 1;
  auto pass = [&]<int GG>(u64 rows, const GemmRowUpdateArgs& h) { narrow_pass<L, F, T, GG, kRead>(h, nb, rows, j0); };
  auto from_row = [&](u64 i) {
    GemmRowUpdateArgs h = g;
    h.a += static_cast<i64>(i) * g.a_rs;
    h.c += static_cast<i64>(i) * g.ldc;
    return h;
  };
  if (g.m == 1) return narrow_row<L, F, T>(g, j0);
  u64 i = 0;
  for (; i + G * W <= g.m; i += G * W) pass.template operator()<G>(G * W, from_row(i));
  for (; i < g.m; i += W) pass.template operator()<1>(std::min(W, g.m - i), from_row(i));
}

// B in blocks of W depths (NarrowB): out[(p / W) * n * W + j * W + p % W] = B(p, j), a block's missing depths 0.
// A B lying column by column is read a vector at a time down each column.
template <class L>
void narrow_b_blocks(const GemmRowUpdateArgs& g, double* __restrict out) {
  constexpr u64 W = L::W;
  const u64 n = g.n, k = g.k, kW = k - k % W, block = n * W;
  for (u64 j = 0; j < n; ++j) {
    const double* col = g.b + static_cast<i64>(j) * g.b_cs;
    double* dst = out + j * W;
    if (g.ldb == 1) {
      for (u64 p = 0; p < kW; p += W, dst += block) L::store(dst, L::load(col + p));
      if (kW < k) L::store(dst, L::load_partial(col + kW, static_cast<int>(k - kW)));
      continue;
    }
    for (u64 p = 0; p < k; ++p) dst[(p / W) * block + p % W] = col[static_cast<i64>(p) * g.ldb];
    for (u64 p = k; p % W != 0; ++p) dst[(p / W) * block + p % W] = 0.0;
  }
}

// Products of at most this many rows read a B that does not lie row by row where it lies (NarrowRead::kColumns):
// so few groups of rows would read the copy that its stores cost more than the passes lose to addressing B
// column by column. x @ W.T on one thread, C++, copied against
// read in place: AVX-512 8 x 256 x 10 1.18 against 0.97 us, 16 rows 2.00-2.06 against 1.94 us, 32 rows 3.59-3.62
// against 3.88-4.01 us; AVX2 4 rows 1.11 against 0.80 us, 8 rows 1.90 against 1.54 us, 16 rows 3.32 against
// 3.07 us. One row takes narrow_row, which reads B where it lies.
inline constexpr u64 kNarrowDirectRows = 16;

// Depths of B copied into blocks at a time (at most 480 KiB of copy): deeper products run slab after slab of
// depths, each slab's passes reading C as the last slab left it, so every element still takes its depths in
// ascending order.
inline constexpr u64 kNarrowSlabDepths = 4096;

// The narrow product: columns in passes of at most kNarrowPassColumns, each split into its fused columns (whole
// lane groups, F of them) and the rest (T < W).
template <class L>
void row_update_narrow(const GemmRowUpdateArgs& g) {
  constexpr u64 W = L::W;
  constexpr u64 kPass = kNarrowPassColumns<L>;
  const u64 n = g.n, nF = n - n % W;
  const bool copied = g.b_cs != 1 && g.m > kNarrowDirectRows;
  std::optional<AlignedBlock> blocks;
  if (copied) blocks.emplace((std::min(g.k, kNarrowSlabDepths) + W - 1) / W * W * n);
  for (u64 p0 = 0; p0 < g.k || p0 == 0; p0 += kNarrowSlabDepths) {
    GemmRowUpdateArgs slab = g;
    NarrowB nb{g.b, g.ldb, 0, g.b_cs};
    if (copied) {
      slab.a += static_cast<i64>(p0) * g.a_cs;
      slab.b += static_cast<i64>(p0) * g.ldb;
      slab.k = std::min(kNarrowSlabDepths, g.k - p0);
      slab.c_zero = g.c_zero && p0 == 0;
      narrow_b_blocks<L>(slab, blocks->p);
      nb = {blocks->p, 0, n * W, 0};
    }
    for (u64 j0 = 0; j0 < n;) {
      const u64 j1 = std::min(n, j0 + kPass);
      const u64 f = std::min(j1, nF) > j0 ? std::min(j1, nF) - j0 : 0;
      const u64 t = j1 - j0 - f;
      [&]<int... Q>(std::integer_sequence<int, Q...>) {
        // (F, T) = (Q / W * W, Q % W) for the combinations one pass can hold.
        ((f == static_cast<u64>(Q / W * W) && t == static_cast<u64>(Q % W)
              ? [&] {
                  if constexpr (Q > 0 && Q / W * W + Q % W <= static_cast<int>(kPass)) {
                    if (copied) {
                      narrow_columns<L, Q / W * W, Q % W, NarrowRead::kBlocks>(slab, nb, j0);
                    } else if (g.b_cs != 1) {
                      narrow_columns<L, Q / W * W, Q % W, NarrowRead::kColumns>(slab, nb, j0);
                    } else {
                      narrow_columns<L, Q / W * W, Q % W, NarrowRead::kRows>(slab, nb, j0);
                    }
                  }
                }()
              : void()),
         ...);
      }(std::make_integer_sequence<int, static_cast<int>(kPass / W + 1) * static_cast<int>(W)>{});
      j0 = j1;
    }
    if (!copied) break;
  }
}

}  // namespace
}  // namespace tavrel::detail
