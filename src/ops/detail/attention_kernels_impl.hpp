// The bodies of the attention members, one template over the vector operations of an instruction set
// (O: V, L lanes, zero, load, store, bcast, mul, add, fmadd, and `fold`: the lanes folded in halves, lane i
// taking lane i + w/2 for w = L, L/2, ..., 2, as the slice library's horizontal sum does).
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

}  // namespace orlix_ops::nn_detail::attention_kernels
