// Dot products of the columns of a column-major matrix with one vector, read row by row: out[i] = the slice
// dot of column i of A (depth p at a + i + p * lda) and v (depth p at v + p * v_stride), with exactly the steps
// of the slice dot member of the same lane count W. That is the product A x v of A's row-major copy on the dot
// route, computed without making the copy.
//
// A row of A's storage holds one depth for every output, so the lanes of a vector hold neighbouring outputs and
// each output's lane tree runs in the vertical: its 4W chains (chain c takes the depths p = c mod 4W of the whole
// groups of 4W, the first group as rounded products, later ones fused), then T = ((A0 + A1) + A2) + A3 lane by
// lane, up to three single chunks of W fused into T, the halving fold and the last k mod W depths one at a time
// (rounded product, rounded sum); with W <= k < 4W T starts as the products of the first W depths, with k < W
// the sum starts at +0.0. The running chains of a block of outputs wait in a scratch block (4W rows of up to
// kColumnDotsBlock outputs) that stays in the core's caches while A streams past it once, in storage order.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"

namespace zuna::detail {

struct ColumnDotsArgs {
  const double* a;     // A(i, p) at a[i + p * lda]
  std::int64_t lda;
  const double* v;     // v[p] at v[p * v_stride] (any stride)
  std::int64_t v_stride;
  double* out;         // out[i] at out[i]
  std::uint64_t k;     // depth
  // The rows come from beyond this thread's second-level cache: each row's piece is fetched a little ahead.
  bool fetch_ahead = false;
};

// Outputs per scratch block: 4 KiB of each row of A, a whole page read start to end.
inline constexpr std::uint64_t kColumnDotsBlock = 512;

// One row per instruction set, each with the lane count of its slice dot member; `run` computes the outputs
// [begin, end).
struct ColumnDotsKernels {
  void (*run)(const ColumnDotsArgs& args, std::uint64_t begin, std::uint64_t end);
};
extern const ColumnDotsKernels kColumnDotsBaseline;  // column_dots.cpp
extern const ColumnDotsKernels kColumnDotsAvx2;      // column_dots_avx2.cpp
extern const ColumnDotsKernels kColumnDotsAvx512;    // column_dots_avx512.cpp
inline constexpr tavrel::IsaTable<ColumnDotsKernels> kColumnDots{kColumnDotsBaseline, kColumnDotsAvx2,
                                                                 kColumnDotsAvx512};

}  // namespace zuna::detail
