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
// Doubles between two rows of running sums beyond the block's outputs: rows of a whole block would otherwise lie
// a multiple of 4 KiB apart.
inline constexpr std::uint64_t kColumnDotsPad = 8;
// Rows of running sums of a block: 4W for the widest member.
inline constexpr std::uint64_t kColumnDotsChains = 32;

// One row per instruction set, each with the lane count of its slice dot member.
struct ColumnDotsKernels {
  // The outputs [begin, end).
  void (*run)(const ColumnDotsArgs& args, std::uint64_t begin, std::uint64_t end);
  // The depths [p_begin, p_end) of the outputs [begin, begin + count), their running sums in `sums` (4W rows `ld`
  // doubles apart, output `begin` at the start of each; `ld` at least count rounded up to W). The depths of an
  // output may so be taken in several calls, by different threads, with the same steps as in one: p_begin is 0
  // (the sums start) or the p_end of the call before; p_end is a multiple of kColumnDotsChains below k, where the
  // sums wait for the next call, or k, where the rest of the depths are taken and the outputs written.
  void (*rows)(const ColumnDotsArgs& args, std::uint64_t begin, std::uint64_t count, double* sums, std::uint64_t ld,
               std::uint64_t p_begin, std::uint64_t p_end);
};
extern const ColumnDotsKernels kColumnDotsBaseline;  // column_dots.cpp
extern const ColumnDotsKernels kColumnDotsAvx2;      // column_dots_avx2.cpp
extern const ColumnDotsKernels kColumnDotsAvx512;    // column_dots_avx512.cpp
inline constexpr tavrel::IsaTable<ColumnDotsKernels> kColumnDots{kColumnDotsBaseline, kColumnDotsAvx2,
                                                                 kColumnDotsAvx512};

// The outputs [0, m) (`work` multiply-adds) on the calling thread and `threads - 1` helpers, in blocks of `block`
// outputs (at most kColumnDotsBlock) whose running sums wait in memory shared by the call (a block's share of it,
// kColumnDotsChains rows of block + kColumnDotsPad doubles). A thread holds a piece of a block (at first a whole
// one) and takes its depths in turns of a few hundred rows of A; a thread left without a block asks the piece with
// the most work left for the upper half of its outputs, which the holder hands over, sums and all, at the end of
// its turn. So the threads that run fast take over the outputs of those that run slowly (their core shared with
// another thread) instead of waiting for them, while each still reads whole pieces of A's rows. Every output
// takes the same steps, in the same order, whoever takes which turn.
void column_dots_split(const ColumnDotsArgs& g, std::uint64_t m, std::uint64_t block, std::uint64_t threads,
                       std::uint64_t work);

}  // namespace zuna::detail
