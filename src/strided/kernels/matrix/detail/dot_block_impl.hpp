// Generic body of the dot blocks, included only from the per-instruction-set translation units.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "simd/detail/slice_kernels.hpp"
#include "strided/kernels/matrix/detail/dot_block.hpp"

namespace zuna::detail {
namespace {

// R rows by C columns of C, each element with the exact step sequence of tavrel::detail::dot<V>.
template <class V, int R, int C>
inline void dot_tile(const double* const* ar, const double* const* bc, double* const* cr, std::uint64_t k,
                     bool accumulate) {
  constexpr std::size_t W = V::W;
  const std::size_t n = k;
  double s[R][C] = {};
  std::size_t i = 0;
  if (n >= W) {
    typename V::reg t[R][C];
    if (n >= 4 * W) {
      // The four accumulators of an element never meet before the final sum, so each is run as its own pass
      // over the depth: the registers then hold one accumulator for many elements instead of four for few.
      // The running sum t = ((acc0 + acc1) + acc2) + acc3 waits in memory between passes.
      alignas(64) double part[R][C][W];
      for (int q = 0; q < 4; ++q) {
        typename V::reg acc[R][C];
        {
          typename V::reg bv[C];
          for (int c = 0; c < C; ++c) bv[c] = V::load(bc[c] + q * W);
          for (int r = 0; r < R; ++r) {
            const auto av = V::load(ar[r] + q * W);
            for (int c = 0; c < C; ++c) acc[r][c] = V::mul(av, bv[c]);
          }
        }
        for (std::size_t p = 4 * W; p + 4 * W <= n; p += 4 * W) {
          typename V::reg bv[C];
          for (int c = 0; c < C; ++c) bv[c] = V::load(bc[c] + p + q * W);
          for (int r = 0; r < R; ++r) {
            const auto av = V::load(ar[r] + p + q * W);
            for (int c = 0; c < C; ++c) acc[r][c] = V::fmadd(av, bv[c], acc[r][c]);
          }
        }
        for (int r = 0; r < R; ++r)
          for (int c = 0; c < C; ++c)
            V::store(part[r][c], q == 0 ? acc[r][c] : V::add(V::load(part[r][c]), acc[r][c]));
      }
      i = n / (4 * W) * (4 * W);
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) t[r][c] = V::load(part[r][c]);
    } else {
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) t[r][c] = V::mul(V::load(ar[r]), V::load(bc[c]));
      i = W;
    }
    for (; i + W <= n; i += W)
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) t[r][c] = V::fmadd(V::load(ar[r] + i), V::load(bc[c] + i), t[r][c]);
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c) s[r][c] = tavrel::detail::hsum<V>(t[r][c]);
  }
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      double v = s[r][c];
      for (std::size_t p = i; p < n; ++p) {
        const double prod = ar[r][p] * bc[c][p];
        v = v + prod;
      }
      cr[r][c] = accumulate ? cr[r][c] + v : v;
    }
  }
}

// Columns in blocks of `kColBlock` (their B columns stay in cache while every row of the range passes over
// them), rows R at a time, columns C at a time, then the leftover rows and columns one by one.
template <class V, int R, int C>
void dot_block(const DotBlockArgs& g) {
  // About 256 KiB of B columns at k = 512.
  const std::uint64_t k = std::max<std::uint64_t>(g.k, 1);
  const std::uint64_t col_block = std::max<std::uint64_t>(C, (std::uint64_t{1} << 15) / k / C * C);
  for (std::uint64_t j0 = g.col_begin; j0 < g.col_end; j0 += col_block) {
    const std::uint64_t j1 = std::min(g.col_end, j0 + col_block);
    std::uint64_t i = g.row_begin;
    auto run_rows = [&](auto rows_tag, std::uint64_t row) {
      constexpr int RR = decltype(rows_tag)::value;
      const double* ar[RR];
      for (int r = 0; r < RR; ++r) ar[r] = g.a + (row + r) * g.k;
      std::uint64_t j = j0;
      for (; j + C <= j1; j += C) {
        const double* bc[C];
        for (int c = 0; c < C; ++c) bc[c] = g.b + (j + c) * g.k;
        double* cp[RR];
        for (int r = 0; r < RR; ++r) cp[r] = g.c + (row + r) * g.ldc + j;
        dot_tile<V, RR, C>(ar, bc, cp, g.k, g.accumulate);
      }
      for (; j < j1; ++j) {
        const double* bc[1] = {g.b + j * g.k};
        double* cp[RR];
        for (int r = 0; r < RR; ++r) cp[r] = g.c + (row + r) * g.ldc + j;
        dot_tile<V, RR, 1>(ar, bc, cp, g.k, g.accumulate);
      }
    };
    for (; i + R <= g.row_end; i += R) run_rows(std::integral_constant<int, R>{}, i);
    for (; i < g.row_end; ++i) run_rows(std::integral_constant<int, 1>{}, i);
  }
}

}  // namespace
}  // namespace zuna::detail
