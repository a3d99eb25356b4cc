// Generic body of the column dots (detail/column_dots.hpp), included only from the per-instruction-set
// translation units with that set's vector traits V and partial load P:
//   P::load_first(p, count)  (0 < count < W) the doubles p[0], ..., p[count - 1] in the low lanes and +0.0 in
//                            the others, reading nothing past p + count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "strided/kernels/matrix/detail/column_dots.hpp"
#include "strided/kernels/matrix/detail/scratch.hpp"

namespace zuna::detail {
namespace {

// Rows of A in flight per pass over the running sums in the whole groups of 4W depths (four pages read at
// once, each start to end).
constexpr int kColumnDotsRows = 4;
// With `fetch_ahead` the whole groups ask for the piece of A this many rows further down as they go, into the
// second-level cache: each row's piece lies in a page of its own, where the hardware fetches ahead only once a
// few of its lines have missed (4096 x 4096, 8 bands of 512 outputs, four sittings alternating: best 1.19-1.58
// -> 0.93-1.33 ms, median 1.94-2.29 -> 1.70-2.16 ms). Rows that stay in the caches lose by it (1024 x 1024 in
// bands of 32: best 64-71 -> 98-103 us).
constexpr std::int64_t kFetchRows = 16;

// The depths [p_begin, p_end) of the outputs [i0, i0 + count) (see ColumnDotsKernels::rows), their running sums
// in `sums`, rows `ld` doubles apart.
template <class V, class P, bool FetchAhead>
void column_dots_block(const ColumnDotsArgs& g, std::uint64_t i0, std::uint64_t count, double* sums, std::uint64_t ld,
                       std::uint64_t p_begin, std::uint64_t p_end) {
  using u64 = std::uint64_t;
  using i64 = std::int64_t;
  using reg = typename V::reg;
  constexpr u64 W = V::W;
  constexpr u64 kChains = 4 * W;
  constexpr int R = kColumnDotsRows;
  static_assert(kChains % R == 0);
  const u64 k = g.k;
  const u64 whole = count / W * W;  // outputs in whole vectors; the rest (fewer than W) in one partial vector
  const u64 rest = count - whole;
  const u64 width = whole + (rest != 0 ? W : 0);  // doubles of each sum row in use
  const double* a = g.a + i0;
  auto sum_row = [&](u64 c) { return sums + c * ld; };
  auto a_row = [&](u64 p) { return a + static_cast<i64>(p) * g.lda; };
  auto v_at = [&](u64 p) { return V::set1(g.v[static_cast<i64>(p) * g.v_stride]); };
  const std::uintptr_t fetch_bytes = static_cast<std::uintptr_t>(kFetchRows * g.lda) * sizeof(double);

  // Depths p, ..., p + N - 1 into the sum rows c, ..., c + N - 1 (all different): s = a * v with `First`,
  // else s = fma(a, v, s); with `Tail` (N = 1, row 0) s = s + (a * v) rounded twice.
  auto steps = [&]<int N, bool First, bool Tail = false, bool Fetch = false>(u64 p, u64 c) {
    const double* ar[N];
    double* sr[N];
    reg vr[N];
    for (int r = 0; r < N; ++r) {
      ar[r] = a_row(p + r);
      sr[r] = sum_row(c + r);
      vr[r] = v_at(p + r);
    }
    auto step = [&](int r, u64 j, reg x) {
      if constexpr (First) {
        V::store(sr[r] + j, V::mul(x, vr[r]));
      } else if constexpr (Tail) {
        V::store(sr[r] + j, V::add(V::load(sr[r] + j), V::mul(x, vr[r])));
      } else {
        V::store(sr[r] + j, V::fmadd(x, vr[r], V::load(sr[r] + j)));
      }
    };
    u64 j = 0;
    for (; j < whole; j += W) {
      if constexpr (Fetch) {
        if (j % 8 == 0)
          for (int r = 0; r < N; ++r) {
            // As an integer: past the last row it points nowhere, and a fetch never faults.
            const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(ar[r] + j) + fetch_bytes;
            __builtin_prefetch(reinterpret_cast<const void*>(at), 0, 2);
          }
      }
      for (int r = 0; r < N; ++r) step(r, j, V::load(ar[r] + j));
    }
    if (rest != 0)
      for (int r = 0; r < N; ++r) step(r, j, P::load_first(ar[r] + j, rest));
  };
  // Sum row d = row d + row s, lane by lane over the block.
  auto add_rows = [&](u64 d, u64 s) {
    double* dr = sum_row(d);
    const double* sr = sum_row(s);
    for (u64 j = 0; j < width; j += W) V::store(dr + j, V::add(V::load(dr + j), V::load(sr + j)));
  };

  u64 p = p_begin;
  if (k >= W) {
    if (k >= kChains) {
      // The 4W chains: the first group as products (in the first call), each further whole group fused, depth p
      // into chain p mod 4W.
      for (; p < kChains; p += R) steps.template operator()<R, true>(p, p);
      for (; p + kChains <= p_end; p += kChains)
        for (u64 c = 0; c < kChains; c += R) steps.template operator()<R, false, false, FetchAhead>(p + c, c);
      if (p_end < k) return;  // the sums wait for the next depths
      // T = ((A0 + A1) + A2) + A3 into sum rows 0 to W - 1.
      for (u64 l = 0; l < W; ++l)
        for (u64 q = 1; q < 4; ++q) add_rows(l, q * W + l);
    } else {
      for (; p < W; ++p) steps.template operator()<1, true>(p, p);
    }
    // The remaining whole chunks of W fused into T, depth p into lane p mod W.
    for (const u64 chunks_end = p + (k - p) / W * W; p < chunks_end; ++p) steps.template operator()<1, false>(p, p % W);
    // The halving fold: lane l + lane l + w/2 while w > 1.
    for (u64 w = W; w > 1; w /= 2)
      for (u64 l = 0; l < w / 2; ++l) add_rows(l, l + w / 2);
  } else {
    double* s = sum_row(0);
    for (u64 j = 0; j < width; j += W) V::store(s + j, V::zero());
  }
  // The last k mod W depths one at a time.
  for (; p < k; ++p) steps.template operator()<1, false, true>(p, 0);
  std::copy_n(sum_row(0), count, g.out + i0);
}

template <class V, class P>
void column_dots_rows(const ColumnDotsArgs& g, std::uint64_t begin, std::uint64_t count, double* sums,
                      std::uint64_t ld, std::uint64_t p_begin, std::uint64_t p_end) {
  if (count == 0) return;
  if (g.fetch_ahead) {
    column_dots_block<V, P, true>(g, begin, count, sums, ld, p_begin, p_end);
  } else {
    column_dots_block<V, P, false>(g, begin, count, sums, ld, p_begin, p_end);
  }
}

template <class V, class P>
void column_dots(const ColumnDotsArgs& g, std::uint64_t begin, std::uint64_t end) {
  if (begin >= end) return;
  AlignedScratch sums(4 * V::W * (kColumnDotsBlock + kColumnDotsPad));
  for (std::uint64_t i = begin; i < end; i += kColumnDotsBlock) {
    const std::uint64_t count = std::min(kColumnDotsBlock, end - i);
    const std::uint64_t ld = (count + V::W - 1) / V::W * V::W + kColumnDotsPad;
    column_dots_rows<V, P>(g, i, count, sums.p, ld, 0, g.k);
  }
}

}  // namespace
}  // namespace zuna::detail
