// The bodies of the attention members, one template over the vector operations of an instruction set
// (O: V, L lanes, zero, load, store, bcast, mul, add, fmadd, `fold`: the lanes folded in halves, lane i
// taking lane i + w/2 for w = L, L/2, ..., 2, as the slice library's horizontal sum does, and `fold_lanes<T>`:
// the folds of T <= L vectors at once, each with the steps and operand order of `fold`).
#pragma once

#include <cstdint>

#include "ops/detail/attention_kernels.hpp"

namespace orlix_ops::nn_detail::attention_kernels {

// ---- sequential-depth product ---------------------------------------------------------------------------------
// Tiles of R rows by NV vectors of C stay in registers while k runs; the rows and columns left over take
// narrower tiles and, last, a scalar loop with the same steps.

template <class O, int R, int NV>
inline void tile(const SeqGemmArgs& g, std::uint64_t m0, std::uint64_t n0) {
  using V = typename O::V;
  V acc[R][NV];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) acc[r][v] = O::zero();
  const double* a = g.a + m0 * g.a_rs;
  const double* b = g.b + n0;
  for (std::uint64_t k = 0; k < g.k; ++k) {
    V bv[NV];
    for (int v = 0; v < NV; ++v) bv[v] = O::load(b + k * g.ldb + v * O::L);
    for (int r = 0; r < R; ++r) {
      const V av = O::bcast(a[r * g.a_rs + k * g.a_cs]);
      for (int v = 0; v < NV; ++v) acc[r][v] = O::add(O::mul(av, bv[v]), acc[r][v]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) O::store(g.c + (m0 + r) * g.ldc + n0 + v * O::L, acc[r][v]);
}

// Columns [n0, n1) of every row, one element at a time.
inline void scalar_columns(const SeqGemmArgs& g, std::uint64_t n0, std::uint64_t n1) {
  for (std::uint64_t m = 0; m < g.m; ++m)
    for (std::uint64_t n = n0; n < n1; ++n) {
      double acc = 0.0;
      for (std::uint64_t k = 0; k < g.k; ++k) acc = g.a[m * g.a_rs + k * g.a_cs] * g.b[k * g.ldb + n] + acc;
      g.c[m * g.ldc + n] = acc;
    }
}

template <class O, int R, int NV>
inline void columns(const SeqGemmArgs& g, std::uint64_t n0) {
  std::uint64_t m = 0;
  for (; m + R <= g.m; m += R) tile<O, R, NV>(g, m, n0);
  for (; m < g.m; ++m) tile<O, 1, NV>(g, m, n0);
}

template <class O, int R, int NV>
void seq_gemm(const SeqGemmArgs& g) {
  constexpr std::uint64_t wide = static_cast<std::uint64_t>(NV) * O::L;
  std::uint64_t n = 0;
  for (; n + wide <= g.n; n += wide) columns<O, R, NV>(g, n);
  for (; n + O::L <= g.n; n += O::L) columns<O, R, 1>(g, n);
  if (n < g.n) scalar_columns(g, n, g.n);
}

// ---- dot products of one row against several ------------------------------------------------------------------
// The steps of the slice library's dot member for W = O::L lanes, for R rows b[0..R) at once: from 4·W elements
// on, four accumulators start with products and take fused steps over blocks of 4·W, and fold as
// ((a0 + a1) + a2) + a3; otherwise one accumulator starts with the first product; then single fused steps over
// the remaining whole vectors, the lanes folded in halves, and the last n mod W products added one by one.

template <class O, int R>
inline void dot_group(const double* a, const double* const* b, std::uint64_t n, double* out) {
  using V = typename O::V;
  constexpr std::uint64_t W = O::L;
  std::uint64_t i = 0;
  double s[R];
  for (int r = 0; r < R; ++r) s[r] = 0.0;
  if (n >= W) {
    V t[R];
    if (n >= 4 * W) {
      V acc[R][4];
      for (int q = 0; q < 4; ++q) {
        const V av = O::load(a + q * W);
        for (int r = 0; r < R; ++r) acc[r][q] = O::mul(av, O::load(b[r] + q * W));
      }
      for (i = 4 * W; i + 4 * W <= n; i += 4 * W)
        for (int q = 0; q < 4; ++q) {
          const V av = O::load(a + i + q * W);
          for (int r = 0; r < R; ++r) acc[r][q] = O::fmadd(av, O::load(b[r] + i + q * W), acc[r][q]);
        }
      for (int r = 0; r < R; ++r) t[r] = O::add(O::add(O::add(acc[r][0], acc[r][1]), acc[r][2]), acc[r][3]);
    } else {
      const V av = O::load(a);
      for (int r = 0; r < R; ++r) t[r] = O::mul(av, O::load(b[r]));
      i = W;
    }
    for (; i + W <= n; i += W) {
      const V av = O::load(a + i);
      for (int r = 0; r < R; ++r) t[r] = O::fmadd(av, O::load(b[r] + i), t[r]);
    }
    for (int r = 0; r < R; ++r) s[r] = O::fold(t[r]);
  }
  for (int r = 0; r < R; ++r) {
    for (std::uint64_t k = i; k < n; ++k) s[r] = s[r] + a[k] * b[r][k];
    out[r] = s[r];
  }
}

template <class O, int R>
void dots(const double* a, const double* b, std::uint64_t ldb, std::uint64_t count, std::uint64_t n, double* out) {
  std::uint64_t j = 0;
  for (; j + R <= count; j += R) {
    const double* rows[R];
    for (int r = 0; r < R; ++r) rows[r] = b + (j + r) * ldb;
    dot_group<O, R>(a, rows, n, out + j);
  }
  for (; j < count; ++j) {
    const double* row = b + j * ldb;
    dot_group<O, 1>(a, &row, n, out + j);
  }
}

// ---- dot products of a block of rows against a block of rows ---------------------------------------------------
// out[r·ldo + j] = dot(a row r, b row j) with the steps of `dot_group` for every element, the tile's RQ rows of a
// and RK rows of b sharing each vector load in registers. The four accumulators of one dot are formed one after
// the other (each over its own terms in order, the same steps) and summed as ((a0 + a1) + a2) + a3 in that order,
// so a score needs two registers; the lane folds of a tile's RQ·RK sums run side by side (O::fold_lanes, each
// sum folded in halves exactly as O::fold does).

template <class O, int RQ, int RK>
inline void score_tile(const double* a, std::uint64_t lda, const double* b, std::uint64_t ldb, std::uint64_t n,
                       double* out, std::uint64_t ldo) {
  using V = typename O::V;
  constexpr std::uint64_t W = O::L;
  constexpr int T = RQ * RK;
  static_assert(T <= static_cast<int>(O::L));
  double s[T];
  for (int x = 0; x < T; ++x) s[x] = 0.0;
  std::uint64_t i = 0;
  if (n >= W) {
    V t[T];
    if (n >= 4 * W) {
      const std::uint64_t whole = n - n % (4 * W);
      for (int q = 0; q < 4; ++q) {
        V acc[T];
        {
          V av[RQ];
          for (int r = 0; r < RQ; ++r) av[r] = O::load(a + r * lda + q * W);
          for (int k = 0; k < RK; ++k) {
            const V bv = O::load(b + k * ldb + q * W);
            for (int r = 0; r < RQ; ++r) acc[r * RK + k] = O::mul(av[r], bv);
          }
        }
        for (std::uint64_t e = 4 * W + q * W; e < whole; e += 4 * W) {
          V av[RQ];
          for (int r = 0; r < RQ; ++r) av[r] = O::load(a + r * lda + e);
          for (int k = 0; k < RK; ++k) {
            const V bv = O::load(b + k * ldb + e);
            for (int r = 0; r < RQ; ++r) acc[r * RK + k] = O::fmadd(av[r], bv, acc[r * RK + k]);
          }
        }
        if (q == 0) {
          for (int x = 0; x < T; ++x) t[x] = acc[x];
        } else {
          for (int x = 0; x < T; ++x) t[x] = O::add(t[x], acc[x]);
        }
      }
      i = whole;
    } else {
      V av[RQ];
      for (int r = 0; r < RQ; ++r) av[r] = O::load(a + r * lda);
      for (int k = 0; k < RK; ++k) {
        const V bv = O::load(b + k * ldb);
        for (int r = 0; r < RQ; ++r) t[r * RK + k] = O::mul(av[r], bv);
      }
      i = W;
    }
    for (; i + W <= n; i += W) {
      V av[RQ];
      for (int r = 0; r < RQ; ++r) av[r] = O::load(a + r * lda + i);
      for (int k = 0; k < RK; ++k) {
        const V bv = O::load(b + k * ldb + i);
        for (int r = 0; r < RQ; ++r) t[r * RK + k] = O::fmadd(av[r], bv, t[r * RK + k]);
      }
    }
    O::template fold_lanes<T>(t, s);
  }
  for (int r = 0; r < RQ; ++r)
    for (int k = 0; k < RK; ++k) {
      double v = s[r * RK + k];
      for (std::uint64_t e = i; e < n; ++e) v = v + a[r * lda + e] * b[k * ldb + e];
      out[r * ldo + k] = v;
    }
}

// The same tile for n = B·4W exactly (the head widths 32 and 64 on eight lanes): the steps above for that n,
// with every count known to the compiler, so the products, sums and folds stay in registers and no loop is left
// over for the tail.
template <class O, int RQ, int RK, int B>
inline void score_tile_blocks(const double* a, std::uint64_t lda, const double* b, std::uint64_t ldb, double* out,
                              std::uint64_t ldo) {
  using V = typename O::V;
  constexpr std::uint64_t W = O::L;
  constexpr int T = RQ * RK;
  static_assert(T <= static_cast<int>(O::L) && B >= 1);
  V t[T];
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    V acc[T];
#pragma GCC unroll 4
    for (int blk = 0; blk < B; ++blk) {
      const std::uint64_t e = static_cast<std::uint64_t>(blk) * 4 * W + static_cast<std::uint64_t>(q) * W;
      V av[RQ];
#pragma GCC unroll 8
      for (int r = 0; r < RQ; ++r) av[r] = O::load(a + r * lda + e);
#pragma GCC unroll 8
      for (int k = 0; k < RK; ++k) {
        const V bv = O::load(b + k * ldb + e);
#pragma GCC unroll 8
        for (int r = 0; r < RQ; ++r)
          acc[r * RK + k] = blk == 0 ? O::mul(av[r], bv) : O::fmadd(av[r], bv, acc[r * RK + k]);
      }
    }
#pragma GCC unroll 8
    for (int x = 0; x < T; ++x) t[x] = q == 0 ? acc[x] : O::add(t[x], acc[x]);
  }
  double s[T];
  O::template fold_lanes<T>(t, s);
#pragma GCC unroll 8
  for (int r = 0; r < RQ; ++r)
#pragma GCC unroll 8
    for (int k = 0; k < RK; ++k) out[r * ldo + k] = s[r * RK + k];
}

// Keys are taken in groups of kScoreKeys, so that a group's rows stay in the first-level cache while every row
// of the block passes over them.
inline constexpr std::uint64_t kScoreKeys = 32;

// Walks the scores of `rows` rows of a against `count` rows of b in groups of kScoreKeys keys: RQ x RK tiles
// first, then the leftover keys one at a time and the leftover rows one at a time. tile.template operator()<rq,
// rk>(r, j) forms the rq x rk scores whose first row is r and first key j.
template <int RQ, int RK, class Tile>
void for_score_tiles(std::uint64_t rows, std::uint64_t count, const Tile& tile) {
  for (std::uint64_t j0 = 0; j0 < count; j0 += kScoreKeys) {
    const std::uint64_t j1 = count - j0 < kScoreKeys ? count : j0 + kScoreKeys;
    std::uint64_t r = 0;
    for (; r + RQ <= rows; r += RQ) {
      std::uint64_t j = j0;
      for (; j + RK <= j1; j += RK) tile.template operator()<RQ, RK>(r, j);
      for (; j < j1; ++j) tile.template operator()<RQ, 1>(r, j);
    }
    for (; r < rows; ++r) {
      std::uint64_t j = j0;
      for (; j + RK <= j1; j += RK) tile.template operator()<1, RK>(r, j);
      for (; j < j1; ++j) tile.template operator()<1, 1>(r, j);
    }
  }
}

template <class O, int RQ, int RK, int B>
void score_block_blocks(const double* a, std::uint64_t lda, std::uint64_t rows, const double* b, std::uint64_t ldb,
                        std::uint64_t count, double* out, std::uint64_t ldo) {
  for_score_tiles<RQ, RK>(rows, count, [&]<int Q, int K>(std::uint64_t r, std::uint64_t j) {
    score_tile_blocks<O, Q, K, B>(a + r * lda, lda, b + j * ldb, ldb, out + r * ldo + j, ldo);
  });
}

template <class O, int RQ, int RK>
void score_block(const double* a, std::uint64_t lda, std::uint64_t rows, const double* b, std::uint64_t ldb,
                 std::uint64_t count, std::uint64_t n, double* out, std::uint64_t ldo) {
  if (n == 4 * O::L) return score_block_blocks<O, RQ, RK, 1>(a, lda, rows, b, ldb, count, out, ldo);
  if (n == 8 * O::L) return score_block_blocks<O, RQ, RK, 2>(a, lda, rows, b, ldb, count, out, ldo);
  for_score_tiles<RQ, RK>(rows, count, [&]<int Q, int K>(std::uint64_t r, std::uint64_t j) {
    score_tile<O, Q, K>(a + r * lda, lda, b + j * ldb, ldb, n, out + r * ldo + j, ldo);
  });
}

}  // namespace orlix_ops::nn_detail::attention_kernels
