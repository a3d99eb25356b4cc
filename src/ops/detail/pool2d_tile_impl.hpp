// The 2 x 2 max-pooling rows, written once over a vector-operations type and instantiated in
// pool2d_tile_avx2.cpp and pool2d_tile_avx512.cpp (each compiled for its own instruction set). Everything here
// is a template over that type, so the two instantiations never share a symbol.
//
// The operations type gives, besides V, M and the lane count L: load / store of whole vectors and load_first /
// store_first of the first n < L lanes (the rest zero on loads and untouched on stores), gt (a > b, false with a NaN), ord (not a NaN), blend(m, a, b) (b where
// m holds), keep(m, v) (v where m holds, +0.0 elsewhere), land / landnot (m1 and m2, not m1 and m2), add, zero,
// and deinterleave / interleave between 2·L consecutive values and their even and odd lanes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ops/detail/pool2d_tile.hpp"

namespace orlix_ops::nn_detail::pool_pair {

// The first n lanes (all of them from L on).
template <class Ops>
inline typename Ops::V load_n(const double* p, std::uint64_t n) {
  return n >= Ops::L ? Ops::load(p) : Ops::load_first(p, n);
}
template <class Ops>
inline void store_n(double* p, typename Ops::V v, std::uint64_t n) {
  if (n >= Ops::L)
    Ops::store(p, v);
  else
    Ops::store_first(p, v, n);
}

// 2·n consecutive values from p as the even and odd lanes of the first n.
template <class Ops>
inline void load_pairs(const double* p, std::uint64_t n, typename Ops::V& even, typename Ops::V& odd) {
  constexpr std::uint64_t L = Ops::L;
  const typename Ops::V lo = load_n<Ops>(p, std::min(L, 2 * n));
  const typename Ops::V hi = load_n<Ops>(p + L, 2 * n > L ? 2 * n - L : 0);
  Ops::deinterleave(lo, hi, even, odd);
}

template <class Ops>
inline void store_pairs(double* p, std::uint64_t n, typename Ops::V even, typename Ops::V odd) {
  constexpr std::uint64_t L = Ops::L;
  typename Ops::V lo, hi;
  Ops::interleave(even, odd, lo, hi);
  store_n<Ops>(p, lo, std::min(L, 2 * n));
  if (2 * n > L) store_n<Ops>(p + L, hi, 2 * n - L);
}

// `count` windows of one output row: input rows `top` and `bottom`, output (or output gradient) row `y`, and
// with Fill the input-gradient rows `gtop` and `gbottom`.
template <class Ops, bool Fill>
inline void row(const double* top, const double* bottom, const double* y, double* out, double* gtop,
                double* gbottom, std::uint64_t count) {
  using V = typename Ops::V;
  using M = typename Ops::M;
  constexpr std::uint64_t L = Ops::L;
  for (std::uint64_t o = 0; o < count; o += L) {
    const std::uint64_t n = std::min(L, count - o);
    V a, b, c, d;
    load_pairs<Ops>(top + 2 * o, n, a, b);
    load_pairs<Ops>(bottom + 2 * o, n, c, d);
    // The scan: the first tap, then each strictly greater one.
    const M tb = Ops::gt(b, a);
    V m = Ops::blend(tb, a, b);
    const M tc = Ops::gt(c, m);
    m = Ops::blend(tc, m, c);
    const M td = Ops::gt(d, m);
    m = Ops::blend(td, m, d);
    if constexpr (!Fill) {
      store_n<Ops>(out + o, m, n);
    } else {
      // The winner is the last tap taken; a NaN maximum passes no gradient.
      const M ok = Ops::ord(m);
      const M wd = Ops::land(ok, td);
      const M wc = Ops::landnot(td, Ops::land(ok, tc));
      const M wb = Ops::landnot(td, Ops::landnot(tc, Ops::land(ok, tb)));
      const M wa = Ops::landnot(td, Ops::landnot(tc, Ops::landnot(tb, ok)));
      const V gg = Ops::add(Ops::zero(), Ops::add(Ops::zero(), load_n<Ops>(y + o, n)));
      store_pairs<Ops>(gtop + 2 * o, n, Ops::keep(wa, gg), Ops::keep(wb, gg));
      store_pairs<Ops>(gbottom + 2 * o, n, Ops::keep(wc, gg), Ops::keep(wd, gg));
    }
  }
}

// The segments [first, end): segment s of output row r = ((n·C + ch)·out_h + oh) is index r·segments + s.
template <class Ops, bool Fill>
void segments(const Pool2dPairContext& c, std::uint64_t first, std::uint64_t end) {
  if (first >= end) return;
  std::uint64_t s = first % c.segments;
  const std::uint64_t r = first / c.segments;
  std::uint64_t oh = r % c.out_h;
  const std::uint64_t nc = r / c.out_h;
  std::uint64_t ch = nc % c.c, n = nc / c.c;
  for (std::uint64_t i = first; i < end; ++i) {
    const std::uint64_t w0 = s * c.segment, count = std::min(c.out_w, w0 + c.segment) - w0;
    const double* top = c.x + n * c.xs0 + ch * c.xs1 + 2 * oh * c.xs2 + 2 * w0;
    if constexpr (Fill) {
      const double* g = c.g + n * c.gs0 + ch * c.gs1 + oh * c.gs2 + w0;
      double* gtop = c.out + n * c.os0 + ch * c.os1 + 2 * oh * c.os2 + 2 * w0;
      row<Ops, true>(top, top + c.xs2, g, nullptr, gtop, gtop + c.os2, count);
    } else {
      double* y = c.out + n * c.os0 + ch * c.os1 + oh * c.os2 + w0;
      row<Ops, false>(top, top + c.xs2, nullptr, y, nullptr, nullptr, count);
    }
    if (++s < c.segments) continue;
    s = 0;
    if (++oh < c.out_h) continue;
    oh = 0;
    if (++ch < c.c) continue;
    ch = 0;
    ++n;
  }
}

// The kernel row of an instruction set's operations type.
template <class Ops>
inline constexpr Pool2dPairKernel kernel_of = {&segments<Ops, false>, &segments<Ops, true>};

}  // namespace orlix_ops::nn_detail::pool_pair
