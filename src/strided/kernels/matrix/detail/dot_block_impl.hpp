// Generic body of the dot blocks, included only from the per-instruction-set translation units.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "simd/detail/slice_kernels.hpp"
#include "strided/kernels/matrix/detail/dot_block.hpp"
#include "strided/kernels/matrix/detail/scratch.hpp"

namespace zuna::detail {
namespace {

// One-column tiles (matrix x vector) ask for each row this many bytes ahead of the loads when the rows stream
// from the outer caches or memory: the hardware alone keeps too few lines in flight for one core (4096 x 4096
// on 8 cores, alternating in one process: best 0.69-0.79 -> 0.65-0.75 ms, median 0.91-1.16 -> 0.84-1.14).
constexpr std::uintptr_t kRowFetchAhead = 1024;

// R rows by C columns of C, each element with the exact step sequence of tavrel::detail::dot<V>; with `Fetch`
// (one column only) the rows' lines kRowFetchAhead bytes on are asked for as the pass goes.
template <class V, int R, int C, bool Fetch = false>
inline void dot_tile(const double* const* ar, const double* const* bc, double* const* cr, std::uint64_t k,
                     bool accumulate) {
  static_assert(!Fetch || C == 1);
  constexpr std::size_t W = V::W;
  const std::size_t n = k;
  double s[R][C] = {};
  std::size_t i = 0;
  if (n >= W) {
    typename V::reg t[R][C];
    if (C == 1 && n >= 4 * W) {
      // One column (matrix x vector): the four accumulators of each row in one pass, so that every row of A is
      // read once, in order, at the speed memory delivers it. The sum ((acc0 + acc1) + acc2) + acc3 as below.
      typename V::reg acc[R][4];
      for (int q = 0; q < 4; ++q) {
        const auto bv = V::load(bc[0] + q * W);
        for (int r = 0; r < R; ++r) acc[r][q] = V::mul(V::load(ar[r] + q * W), bv);
      }
      for (std::size_t p = 4 * W; p + 4 * W <= n; p += 4 * W) {
        if constexpr (Fetch) {
          // The address is formed as an integer: past the last row it points nowhere, and a fetch never faults.
          for (int r = 0; r < R; ++r) {
            const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(ar[r] + p) + kRowFetchAhead;
            for (std::uintptr_t l = 0; l < 4 * W * sizeof(double); l += 64)
              __builtin_prefetch(reinterpret_cast<const void*>(at + l), 0, 3);
          }
        }
        for (int q = 0; q < 4; ++q) {
          const auto bv = V::load(bc[0] + p + q * W);
          for (int r = 0; r < R; ++r) acc[r][q] = V::fmadd(V::load(ar[r] + p + q * W), bv, acc[r][q]);
        }
      }
      for (int r = 0; r < R; ++r) t[r][0] = V::add(V::add(V::add(acc[r][0], acc[r][1]), acc[r][2]), acc[r][3]);
      i = n / (4 * W) * (4 * W);
    } else if (n >= 4 * W) {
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

// The four accumulators of an element never meet before ((acc0 + acc1) + acc2) + acc3, so accumulator q of
// every element of a band of rows can be computed in its own pass, and the passes can run one after the other
// over the whole band and column block. In pass q an element reads lanes [q W, q W + W) of each group of 4W
// depths: the band's rows are copied pass by pass into one contiguous strip (`pack`: strip q holds row r's
// group g at (r * groups + g) * W), small enough to stay in the first-level cache while every column tile of
// the block streams past it, and each column tile is reused by every row tile of the band. A loaded vector
// only serves R or C fused steps here (no broadcast), so without that reuse the kernel waited on the second-
// level cache. The running sum of the passes waits in `part` (W doubles per element).
template <class V, int RR, int CC>
inline void dot_pass_tile(const double* ap, std::uint64_t a_stride, const double* const* bc, std::uint64_t q,
                          std::uint64_t groups, double* part, std::uint64_t part_stride) {
  constexpr std::size_t W = V::W;
  typename V::reg acc[RR][CC];
  {
    typename V::reg bv[CC];
    for (int c = 0; c < CC; ++c) bv[c] = V::load(bc[c]);
    for (int r = 0; r < RR; ++r) {
      const auto av = V::load(ap + r * a_stride);
      for (int c = 0; c < CC; ++c) acc[r][c] = V::mul(av, bv[c]);
    }
  }
  for (std::uint64_t g = 1; g < groups; ++g) {
    typename V::reg bv[CC];
    for (int c = 0; c < CC; ++c) bv[c] = V::load(bc[c] + g * W);
    for (int r = 0; r < RR; ++r) {
      const auto av = V::load(ap + r * a_stride + g * W);
      for (int c = 0; c < CC; ++c) acc[r][c] = V::fmadd(av, bv[c], acc[r][c]);
    }
  }
  for (int r = 0; r < RR; ++r)
    for (int c = 0; c < CC; ++c) {
      double* dst = part + r * part_stride + c * W;
      V::store(dst, q == 0 ? acc[r][c] : V::add(V::load(dst), acc[r][c]));
    }
}

// The halving fold of eight elements at once, lane for lane the additions of tavrel::detail::hsum (members
// with a vector form specialise this before instantiating dot_block).
template <class V>
struct FoldEight {
  static constexpr bool kAvailable = false;
  static void run(const typename V::reg*, double*) {}
};

// Short rows (few groups of 4W): tiles of R x C elements straight from A and B, columns in blocks whose B
// columns stay in cache while every row of the range passes over them, then the leftover rows and columns one
// by one (with `Fetch`, one-column tiles fetch their rows ahead).
template <class V, int R, int C, bool Fetch = false>
void dot_block_direct(const DotBlockArgs& g) {
  // About 256 KiB of B columns.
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
        dot_tile<V, RR, 1, Fetch>(ar, bc, cp, g.k, g.accumulate);
      }
    };
    for (; i + R <= g.row_end; i += R) run_rows(std::integral_constant<int, R>{}, i);
    for (; i < g.row_end; ++i) run_rows(std::integral_constant<int, 1>{}, i);
  }
}

// Rows of at least this many groups of 4W take the banded passes below.
constexpr std::uint64_t kBandMinGroups = 6;

// Rows in bands whose pass strips fit the first-level cache, columns in blocks whose B columns fit the second-
// level cache; R x C tiles, then the leftover rows and columns one by one.
template <class V, int R, int C, bool Fetch = false>
void dot_block(const DotBlockArgs& g) {
  constexpr std::uint64_t W = V::W;
  if (g.row_end <= g.row_begin || g.col_end <= g.col_begin) return;
  const std::uint64_t k = g.k;
  if (k < kBandMinGroups * 4 * W || g.col_end - g.col_begin < static_cast<std::uint64_t>(C)) {
    // A few groups per pass, or fewer columns than a register block (matrix x vector): the packing and the
    // running sums would cost more than they save, since a copied row would serve too few columns.
    dot_block_direct<V, R, C, Fetch>(g);
    return;
  }
  const std::uint64_t groups = k / (4 * W);
  const std::uint64_t strip = groups * W;  // doubles of one row in one pass strip
  // About 16 KiB of A per pass, at least one register block of rows.
  const std::uint64_t band = std::max<std::uint64_t>(R, (std::uint64_t{1} << 11) / strip / R * R);
  // About 512 KiB of B columns, and at most 128 KiB of running sums for a band (the rows of a band are copied
  // again for every column block).
  const std::uint64_t band_rows = std::min(band, g.row_end - g.row_begin);
  std::uint64_t col_block = std::max<std::uint64_t>(C, (std::uint64_t{1} << 16) / k / C * C);
  col_block = std::max<std::uint64_t>(C, std::min(col_block, (std::uint64_t{1} << 14) / (band_rows * W) / C * C));
  const std::uint64_t block_cols = std::min(col_block, g.col_end - g.col_begin);
  AlignedScratch pack(4 * band_rows * strip);
  AlignedScratch bpack(4 * block_cols * strip);
  AlignedScratch part(band_rows * block_cols * W);
  const std::uint64_t main = groups * 4 * W;

  for (std::uint64_t j0 = g.col_begin; j0 < g.col_end; j0 += col_block) {
    const std::uint64_t j1 = std::min(g.col_end, j0 + col_block);
    const std::uint64_t cols = j1 - j0;
    // The block's B columns in pass strips as well (strip q holds column j's group g at (j * groups + g) * W):
    // columns k doubles apart fall on the same few cache sets when k * 8 is a multiple of 4 KiB, and a column
    // tile then no longer stayed in the first-level cache next to the row strip.
    for (std::uint64_t jj = 0; jj < cols; ++jj) {
      const double* src = g.b + (j0 + jj) * k;
      for (std::uint64_t gg = 0; gg < groups; ++gg)
        for (std::uint64_t q = 0; q < 4; ++q)
          V::store(bpack.p + q * cols * strip + (jj * groups + gg) * W, V::load(src + gg * 4 * W + q * W));
    }
    for (std::uint64_t i0 = g.row_begin; i0 < g.row_end; i0 += band) {
      const std::uint64_t rows = std::min(band, g.row_end - i0);
      // Read in order along each row (the source lines arrive from the outer caches once).
      for (std::uint64_t r = 0; r < rows; ++r) {
        const double* src = g.a + (i0 + r) * k;
        for (std::uint64_t gg = 0; gg < groups; ++gg)
          for (std::uint64_t q = 0; q < 4; ++q)
            V::store(pack.p + q * rows * strip + (r * groups + gg) * W, V::load(src + gg * 4 * W + q * W));
      }
      const std::uint64_t part_stride = cols * W;
      for (std::uint64_t q = 0; q < 4; ++q) {
        const double* strip_q = pack.p + q * rows * strip;
        std::uint64_t j = 0;
        auto run_cols = [&](auto cols_tag) {
          constexpr int CT = decltype(cols_tag)::value;
          const double* bc[CT];
          for (int c = 0; c < CT; ++c) bc[c] = bpack.p + q * cols * strip + (j + c) * strip;
          std::uint64_t r = 0;
          for (; r + R <= rows; r += R)
            dot_pass_tile<V, R, CT>(strip_q + r * strip, strip, bc, q, groups, part.p + r * part_stride + j * W,
                                    part_stride);
          for (; r < rows; ++r)
            dot_pass_tile<V, 1, CT>(strip_q + r * strip, strip, bc, q, groups, part.p + r * part_stride + j * W,
                                    part_stride);
        };
        for (; j + C <= cols; j += C) run_cols(std::integral_constant<int, C>{});
        for (; j < cols; ++j) run_cols(std::integral_constant<int, 1>{});
      }
      // The single groups of W after the last whole group of 4W, the halving fold and the scalar tail.
      for (std::uint64_t r = 0; r < rows; ++r) {
        const double* arow = g.a + (i0 + r) * k;
        double* crow = g.c + (i0 + r) * g.ldc + j0;
        auto finish = [&](std::uint64_t j, double v) {
          const double* bcol = g.b + (j0 + j) * k;
          for (std::uint64_t p = k - k % W; p < k; ++p) {
            const double prod = arow[p] * bcol[p];
            v = v + prod;
          }
          crow[j] = g.accumulate ? crow[j] + v : v;
        };
        auto running = [&](std::uint64_t j) {
          const double* bcol = g.b + (j0 + j) * k;
          typename V::reg t = V::load(part.p + r * part_stride + j * W);
          for (std::uint64_t p = main; p + W <= k; p += W) t = V::fmadd(V::load(arow + p), V::load(bcol + p), t);
          return t;
        };
        std::uint64_t j = 0;
        if constexpr (FoldEight<V>::kAvailable) {
          for (; j + 8 <= cols; j += 8) {
            typename V::reg t[8];
            for (int e = 0; e < 8; ++e) t[e] = running(j + e);
            alignas(64) double folded[8];
            FoldEight<V>::run(t, folded);
            for (int e = 0; e < 8; ++e) finish(j + e, folded[e]);
          }
        }
        for (; j < cols; ++j) finish(j, tavrel::detail::hsum<V>(running(j)));
      }
    }
  }
}

}  // namespace
}  // namespace zuna::detail
