// The pooling kernels, written once for S spatial axes and instantiated in pool1d.cpp, pool2d.cpp and
// pool3d.cpp: pool_forward_row<S, Max> (one output row), pool_backward_chunk<S, Max> (one input-gradient
// element, the gather), pool_backward_scatter_row<S, Max> (one output row, for windows that never overlap) and
// pool_backward_plane<S, Max> (one (n, c) plane of overlapping windows, scattered in the gather's order).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <vector>

#include "ops/detail/conv_common.hpp"
#include "ops/detail/pool2d_tile.hpp"
#include "ops/pool.hpp"
#include "runtime/sorbane/partition.hpp"

namespace orlix_ops::nn_detail {

template <int S>
struct PoolGeom {
  std::uint64_t c = 0;
  std::array<std::uint64_t, S> in{}, out{};
  std::uint64_t k = 0, stride = 1, pad = 0, dil = 1;
};

template <int S>
struct PoolForwardContext {
  PoolGeom<S> g;
  View<S + 2> x;
  MutView<S + 2> y;
};

template <int S>
struct PoolBackwardContext {
  PoolGeom<S> g;
  View<S + 2> x;   // forward input (max only)
  View<S + 2> go;  // output gradient
  MutView<S + 2> gi;
};

// Visits the in-bounds taps of the window at `base` in scan order: f(input element offset, tap positions).
template <int A, int S, class F>
inline void visit_window(const PoolGeom<S>& g, const View<S + 2>& x, const std::array<std::int64_t, S>& base,
                         std::uint64_t xo, std::array<std::uint64_t, S>& q, F& f) {
  for (std::uint64_t j = 0; j < g.k; ++j) {
    const std::int64_t p = base[A] + sgn(j * g.dil);
    if (p < 0 || p >= sgn(g.in[A])) continue;
    q[A] = static_cast<std::uint64_t>(p);
    const std::uint64_t xa = xo + q[A] * x.st[2 + A];
    if constexpr (A + 1 == S) {
      f(xa);
    } else {
      visit_window<A + 1, S>(g, x, base, xa, q, f);
    }
  }
}

template <int S>
struct WindowMax {
  bool found = false;
  double m = 0.0;
  std::array<std::uint64_t, S> at{};
};

// The forward rule over the window of output position `o`, remembering where the maximum sits.
template <int S>
inline WindowMax<S> window_max(const PoolGeom<S>& g, const View<S + 2>& x, std::uint64_t xo,
                               const std::array<std::uint64_t, S>& o) {
  std::array<std::int64_t, S> base{};
  for (int a = 0; a < S; ++a) base[a] = sgn(o[a] * g.stride) - sgn(g.pad);
  WindowMax<S> r;
  std::array<std::uint64_t, S> q{};
  auto f = [&](std::uint64_t xa) {
    const double v = x.data[xa];
    if (!r.found) {
      r.found = true;
      r.m = v;
      r.at = q;
    } else if (v > r.m) {
      r.m = v;
      r.at = q;
    }
  };
  visit_window<0, S>(g, x, base, xo, q, f);
  return r;
}

// Output rows cut into segments of at most kPoolSegment positions of the last axis: one work item each, so that
// long rows split too. Below 4,096 output elements every segment runs in order on the calling thread.
inline constexpr std::uint64_t kPoolSegment = 512;

template <auto Kernel, class Ctx>
struct SegmentBody {
  const Ctx* ctx;
  std::uint64_t row_len;
  std::uint64_t segments;  // per row
  void operator()(std::uint64_t i) const {
    const std::uint64_t first = (i % segments) * kPoolSegment;
    Kernel(*ctx, i / segments, first, std::min(row_len, first + kPoolSegment));
  }
};

template <auto Kernel, class Ctx>
void run_row_segments(std::uint64_t total, std::uint64_t row_len, const Ctx& ctx) {
  if (total == 0) return;
  const std::uint64_t segments = (row_len + kPoolSegment - 1) / kPoolSegment;
  const std::uint64_t items = total / row_len * segments;
  const SegmentBody<Kernel, Ctx> body{&ctx, row_len, segments};
  if (total < kIndexParallelThreshold || items < 2) {
    for (std::uint64_t i = 0; i < items; ++i) body(i);
    return;
  }
  palvar::for_each_index_with(items, body);
}

// ---- window scans by output row ------------------------------------------------------------------------------

// The in-bounds taps of the outer axes (all but the last) shared by the windows of one output row, in scan
// order: the input offset from the (n, c) plane's base and the row-major position in the plane before the last
// axis. Found once per row, so the scan of each window tests only its last-axis range.
struct OuterTap {
  std::uint64_t xoff;
  std::uint64_t flat;
};

template <int A, int S>
inline void collect_outer_taps(const PoolGeom<S>& g, const std::array<std::uint64_t, S>& o,
                               const std::array<std::uint64_t, S + 2>& st, std::uint64_t xoff, std::uint64_t flat,
                               std::vector<OuterTap>& out) {
  if constexpr (A + 1 == S) {
    out.push_back({xoff, flat});
  } else {
    for (std::uint64_t j = 0; j < g.k; ++j) {
      const std::int64_t p = sgn(o[A] * g.stride) - sgn(g.pad) + sgn(j * g.dil);
      if (p < 0 || p >= sgn(g.in[A])) continue;
      const std::uint64_t q = static_cast<std::uint64_t>(p);
      collect_outer_taps<A + 1, S>(g, o, st, xoff + q * st[2 + A], flat * g.in[A] + q, out);
    }
  }
}

// The outer taps of row `o` (a per-thread list, valid until the next call on the thread).
template <int S>
inline const std::vector<OuterTap>& outer_taps(const PoolGeom<S>& g, const std::array<std::uint64_t, S>& o,
                                               const std::array<std::uint64_t, S + 2>& st) {
  thread_local std::vector<OuterTap> taps;
  taps.clear();
  collect_outer_taps<0, S>(g, o, st, 0, 0, taps);
  return taps;
}

// The taps j in [lo, hi) of the window at last-axis position ow that lie inside the last axis; tap j reads
// position base + j·dilation.
struct LastTaps {
  std::int64_t base;
  std::uint64_t lo, hi;
};

template <int S>
inline LastTaps last_taps(const PoolGeom<S>& g, std::uint64_t ow) {
  const std::int64_t base = sgn(ow * g.stride) - sgn(g.pad);
  const std::int64_t d = sgn(g.dil), len = sgn(g.in[S - 1]);
  // Interior windows (every tap inside) need no division.
  if (base >= 0 && g.k > 0 && base + sgn((g.k - 1) * g.dil) < len) return {base, 0, g.k};
  const std::uint64_t lo = base >= 0 ? 0 : static_cast<std::uint64_t>((-base + d - 1) / d);
  const std::uint64_t hi = len <= base ? 0 : std::min<std::uint64_t>(g.k, static_cast<std::uint64_t>((len - base + d - 1) / d));
  return {base, lo, std::max(lo, hi)};
}

// The forward rule over one window: its in-bounds taps in scan order (the outer taps, then the last axis), the
// first taken, then each strictly greater one (max); or their sum and count (average). `at` is the winner's
// position in the plane (row-major), for the gradient.
struct WindowScan {
  bool found = false;
  double value = 0.0;
  std::uint64_t count = 0;
  std::uint64_t at = 0;
};

template <int S, bool Max>
inline WindowScan scan_window(const PoolGeom<S>& g, const double* plane, std::uint64_t last_stride,
                              const std::vector<OuterTap>& outer, const LastTaps& lt) {
  WindowScan w;
  if (lt.lo == lt.hi || outer.empty()) return w;
  w.found = true;
  w.count = outer.size() * (lt.hi - lt.lo);
  const std::uint64_t in_last = g.in[S - 1];
  if constexpr (Max) {
    // The first tap is taken as it is (a NaN there stays the maximum); a later one replaces it only when
    // strictly greater. Written as selects, so a random order of values costs no mispredicted branches.
    const std::uint64_t q0 = static_cast<std::uint64_t>(lt.base + sgn(lt.lo * g.dil));
    w.value = plane[outer.front().xoff + q0 * last_stride];
    w.at = outer.front().flat * in_last + q0;
    std::uint64_t j0 = lt.lo + 1;
    for (const OuterTap& t : outer) {
      const double* row = plane + t.xoff;
      const std::uint64_t row_at = t.flat * in_last;
      for (std::uint64_t j = j0; j < lt.hi; ++j) {
        const std::uint64_t q = static_cast<std::uint64_t>(lt.base + sgn(j * g.dil));
        const double v = row[q * last_stride];
        const std::uint64_t take = 0 - static_cast<std::uint64_t>(v > w.value);
        w.at = (w.at & ~take) | ((row_at + q) & take);
        w.value = w.value < v ? v : w.value;
      }
      j0 = lt.lo;
    }
  } else {
    for (const OuterTap& t : outer) {
      const double* row = plane + t.xoff;
      for (std::uint64_t j = lt.lo; j < lt.hi; ++j)
        w.value += row[static_cast<std::uint64_t>(lt.base + sgn(j * g.dil)) * last_stride];
    }
  }
  return w;
}

// One output row (every position of the last spatial axis): each element scans its window's in-bounds taps in
// order (max: the first, replaced by each strictly greater value; average: the sum over the in-bounds count).
template <int S, bool Max>
void pool_forward_row(const PoolForwardContext<S>& c, std::uint64_t r, std::uint64_t first, std::uint64_t last) {
  const PoolGeom<S>& g = c.g;
  std::array<std::uint64_t, S> o{};
  const auto [n, ch] = split_flat_index<S - 1>(r, g.out, g.c, o);
  const double* plane = c.x.data + c.x.off + n * c.x.st[0] + ch * c.x.st[1];
  std::uint64_t yo = c.y.off + n * c.y.st[0] + ch * c.y.st[1];
  for (int a = 0; a + 1 < S; ++a) yo += o[a] * c.y.st[2 + a];
  const std::vector<OuterTap>& outer = outer_taps<S>(g, o, c.x.st);
  for (std::uint64_t ow = first; ow < last; ++ow) {
    const WindowScan w = scan_window<S, Max>(g, plane, c.x.st[S + 1], outer, last_taps<S>(g, ow));
    double value = 0.0;
    if constexpr (Max) {
      value = w.found ? w.value : 0.0;
    } else {
      value = w.count == 0 ? 0.0 : w.value / static_cast<double>(w.count);
    }
    c.y.data[yo + ow * c.y.st[S + 1]] = value;
  }
}

// Number of in-bounds taps of the window at output position o (the average's divisor): the taps of the axes
// are independent, so it is the product of the per-axis counts.
template <int S>
inline std::uint64_t window_count(const PoolGeom<S>& g, const std::array<std::uint64_t, S>& o) {
  std::uint64_t count = 1;
  for (int a = 0; a < S; ++a) {
    const std::int64_t base = sgn(o[a] * g.stride) - sgn(g.pad);
    std::uint64_t axis = 0;
    for (std::uint64_t j = 0; j < g.k; ++j) {
      const std::int64_t p = base + sgn(j * g.dil);
      if (p >= 0 && p < sgn(g.in[a])) ++axis;
    }
    count *= axis;
  }
  return count;
}

// Enumerates, in scan order of the kernel offsets, the output positions whose window holds input position
// `pos`: f(output positions).
template <int A, int S, class F>
inline void covering_outputs(const PoolGeom<S>& g, const std::array<std::uint64_t, S>& pos,
                             std::array<std::uint64_t, S>& o, F& f) {
  for (std::uint64_t j = 0; j < g.k; ++j) {
    const std::int64_t t = sgn(pos[A]) + sgn(g.pad) - sgn(j * g.dil);
    if (t < 0) continue;
    if (static_cast<std::uint64_t>(t) % g.stride != 0) continue;
    o[A] = static_cast<std::uint64_t>(t) / g.stride;
    if (o[A] >= g.out[A]) continue;
    if constexpr (A + 1 == S) {
      f();
    } else {
      covering_outputs<A + 1, S>(g, pos, o, f);
    }
  }
}

template <int S, bool Max>
void pool_backward_chunk(const PoolBackwardContext<S>& c, std::uint64_t i) {
  const PoolGeom<S>& g = c.g;
  std::array<std::uint64_t, S> pos{};
  const auto [n, ch] = split_flat_index<S>(i, g.in, g.c, pos);
  const std::uint64_t go_base = c.go.off + n * c.go.st[0] + ch * c.go.st[1];
  double acc = 0.0;
  std::array<std::uint64_t, S> o{};
  std::uint64_t xo = 0;
  double here = 0.0;
  if constexpr (Max) {
    xo = c.x.off + n * c.x.st[0] + ch * c.x.st[1];
    std::uint64_t xa = xo;
    for (int a = 0; a < S; ++a) xa += pos[a] * c.x.st[2 + a];
    here = c.x.data[xa];
  }
  auto f = [&]() {
    std::uint64_t ga = go_base;
    for (int a = 0; a < S; ++a) ga += o[a] * c.go.st[2 + a];
    if constexpr (Max) {
      const WindowMax<S> w = window_max<S>(g, c.x, xo, o);
      if (w.found && w.at == pos && w.m == here) acc += c.go.data[ga];
    } else {
      const std::uint64_t count = window_count<S>(g, o);
      if (count > 0) acc += c.go.data[ga] / static_cast<double>(count);
    }
  };
  covering_outputs<0, S>(g, pos, o, f);
  std::uint64_t d = c.gi.off + n * c.gi.st[0] + ch * c.gi.st[1];
  for (int a = 0; a < S; ++a) d += pos[a] * c.gi.st[2 + a];
  c.gi.data[d] = c.gi.data[d] + acc;
}

// Windows that never share an input position (on every axis the stride exceeds the window's extent): each
// output row scatters its windows' gradients, and no two rows touch one element. An element then receives at
// most one term, added as the gather adds it (0.0 + term, then into the element), so both forms give the same
// bits; elements outside every window keep their value.
template <int S>
inline bool windows_disjoint(const PoolGeom<S>& g) {
  return g.k == 0 || g.stride > g.dil * (g.k - 1);
}

// The in-bounds taps [lo, hi) of a window starting at `base` along an axis of `extent` elements.
struct AxisTaps {
  std::uint64_t lo, hi;
};
inline AxisTaps axis_taps(std::int64_t base, std::uint64_t k, std::uint64_t dil, std::uint64_t extent) {
  const std::int64_t d = sgn(dil), len = sgn(extent);
  if (base >= 0 && k > 0 && base + sgn((k - 1) * dil) < len) return {0, k};
  const std::uint64_t lo = base >= 0 ? 0 : static_cast<std::uint64_t>((-base + d - 1) / d);
  const std::uint64_t hi = len <= base ? 0 : std::min<std::uint64_t>(k, static_cast<std::uint64_t>((len - base + d - 1) / d));
  return {lo, std::max(lo, hi)};
}

// One output row of the two-dimensional scatter (windows that never overlap), written out for two axes: each
// window's taps in row-major order (the first in-bounds tap taken, then each strictly greater one, as selects),
// and its gradient added where the maximum sits (not a NaN); average: the share of every in-bounds tap. With
// kFill the windows tile the input exactly and every element of a window is written: +0.0 plus its share, as
// adding into a zeroed element gives it, so no zeroing pass is needed first.
template <bool Max, bool kFill>
void pool2d_scatter_row(const PoolBackwardContext<2>& c, std::uint64_t r, std::uint64_t first, std::uint64_t last) {
  const PoolGeom<2>& g = c.g;
  const std::uint64_t oh = r % g.out[0];
  const std::uint64_t nc = r / g.out[0];
  const std::uint64_t n = nc / g.c, ch = nc % g.c;
  const std::uint64_t go = c.go.off + n * c.go.st[0] + ch * c.go.st[1] + oh * c.go.st[2];
  double* gi = c.gi.data + c.gi.off + n * c.gi.st[0] + ch * c.gi.st[1];
  const std::uint64_t gh = c.gi.st[2], gw = c.gi.st[3];
  const std::int64_t hb = sgn(oh * g.stride) - sgn(g.pad);
  const AxisTaps rows = axis_taps(hb, g.k, g.dil, g.in[0]);
  const double* x = nullptr;
  std::uint64_t xh = 0, xw = 0;
  if constexpr (Max) {
    x = c.x.data + c.x.off + n * c.x.st[0] + ch * c.x.st[1];
    xh = c.x.st[2];
    xw = c.x.st[3];
  }
  for (std::uint64_t ow = first; ow < last; ++ow) {
    const double grad = c.go.data[go + ow * c.go.st[3]];
    const std::int64_t wb = sgn(ow * g.stride) - sgn(g.pad);
    const AxisTaps cols = axis_taps(wb, g.k, g.dil, g.in[1]);
    if constexpr (kFill) {
      // Exact tiling: every tap is in bounds and the taps are the window's k x k elements.
      for (std::uint64_t i = 0; i < g.k; ++i) {
        double* row = gi + static_cast<std::uint64_t>(hb + sgn(i)) * gh + static_cast<std::uint64_t>(wb) * gw;
        for (std::uint64_t j = 0; j < g.k; ++j) row[j * gw] = 0.0;
      }
    }
    if (rows.lo == rows.hi || cols.lo == cols.hi) continue;
    if constexpr (Max) {
      std::uint64_t at_h = static_cast<std::uint64_t>(hb + sgn(rows.lo * g.dil));
      std::uint64_t at_w = static_cast<std::uint64_t>(wb + sgn(cols.lo * g.dil));
      double m = x[at_h * xh + at_w * xw];
      std::uint64_t j0 = cols.lo + 1;
      for (std::uint64_t i = rows.lo; i < rows.hi; ++i) {
        const std::uint64_t qh = static_cast<std::uint64_t>(hb + sgn(i * g.dil));
        const double* xr = x + qh * xh;
        for (std::uint64_t j = j0; j < cols.hi; ++j) {
          const std::uint64_t qw = static_cast<std::uint64_t>(wb + sgn(j * g.dil));
          const double v = xr[qw * xw];
          const bool take = v > m;
          at_h = take ? qh : at_h;
          at_w = take ? qw : at_w;
          m = m < v ? v : m;
        }
        j0 = cols.lo;
      }
      // The gather passes the gradient when the maximum sits at the element and equals its value: not a NaN.
      if (m == m) {
        double& d = gi[at_h * gh + at_w * gw];
        d = d + (0.0 + grad);
      }
    } else {
      const std::uint64_t count = (rows.hi - rows.lo) * (cols.hi - cols.lo);
      const double term = 0.0 + grad / static_cast<double>(count);
      for (std::uint64_t i = rows.lo; i < rows.hi; ++i) {
        double* row = gi + static_cast<std::uint64_t>(hb + sgn(i * g.dil)) * gh;
        for (std::uint64_t j = cols.lo; j < cols.hi; ++j) {
          double& d = row[static_cast<std::uint64_t>(wb + sgn(j * g.dil)) * gw];
          d = d + term;
        }
      }
    }
  }
}

// Whether the windows tile the input exactly: stride k, no dilation or padding, every extent k times the
// output's.
template <int S>
inline bool windows_tile(const PoolGeom<S>& g) {
  if (g.k == 0 || g.stride != g.k || g.dil != 1 || g.pad != 0) return false;
  for (int a = 0; a < S; ++a)
    if (g.in[a] != g.out[a] * g.k) return false;
  return true;
}

template <int S, bool Max>
void pool_backward_fill_row(const PoolBackwardContext<S>& c, std::uint64_t r, std::uint64_t first, std::uint64_t last) {
  static_assert(S == 2);
  pool2d_scatter_row<Max, true>(c, r, first, last);
}

// Any number of axes (one and three; two take pool2d_scatter_row).
template <int S, bool Max>
void pool_scatter_row_axes(const PoolBackwardContext<S>& c, std::uint64_t r, std::uint64_t first, std::uint64_t last) {
  const PoolGeom<S>& g = c.g;
  std::array<std::uint64_t, S> o{};
  const auto [n, ch] = split_flat_index<S - 1>(r, g.out, g.c, o);
  std::uint64_t go = c.go.off + n * c.go.st[0] + ch * c.go.st[1];
  for (int a = 0; a + 1 < S; ++a) go += o[a] * c.go.st[2 + a];
  const std::uint64_t gi_base = c.gi.off + n * c.gi.st[0] + ch * c.gi.st[1];
  auto dest = [&](const std::array<std::uint64_t, S>& pos) {
    std::uint64_t d = gi_base;
    for (int a = 0; a < S; ++a) d += pos[a] * c.gi.st[2 + a];
    return d;
  };
  for (std::uint64_t ow = first; ow < last; ++ow) {
    o[S - 1] = ow;
    const double grad = c.go.data[go + ow * c.go.st[S + 1]];
    if constexpr (Max) {
      const std::uint64_t xo = c.x.off + n * c.x.st[0] + ch * c.x.st[1];
      const WindowMax<S> w = window_max<S>(g, c.x, xo, o);
      // The gather passes the gradient when the maximum sits at the element and equals its value: not a NaN.
      if (w.found && w.m == w.m) {
        const std::uint64_t d = dest(w.at);
        c.gi.data[d] = c.gi.data[d] + (0.0 + grad);
      }
    } else {
      const std::uint64_t count = window_count<S>(g, o);
      if (count == 0) continue;
      const double term = 0.0 + grad / static_cast<double>(count);
      std::array<std::int64_t, S> base{};
      for (int a = 0; a < S; ++a) base[a] = sgn(o[a] * g.stride) - sgn(g.pad);
      // The window's taps addressed in the destination: its strides, from the (n, ch) base.
      const View<S + 2> target{c.gi.data, c.gi.st, c.gi.off};
      std::array<std::uint64_t, S> q{};
      auto f = [&](std::uint64_t d) { c.gi.data[d] = c.gi.data[d] + term; };
      visit_window<0, S>(g, target, base, gi_base, q, f);
    }
  }
}

template <int S, bool Max>
void pool_backward_scatter_row(const PoolBackwardContext<S>& c, std::uint64_t r, std::uint64_t first,
                               std::uint64_t last) {
  if constexpr (S == 2) {
    pool2d_scatter_row<Max, false>(c, r, first, last);
  } else {
    pool_scatter_row_axes<S, Max>(c, r, first, last);
  }
}

// Overlapping windows, one (n, c) plane per work item. The gather adds, for every input element, the terms of
// the windows that hold it in the order of its kernel offsets ascending, that is output positions descending
// row-major, into a sum from 0.0 that is then added to the element. Visiting the plane's outputs in descending
// row-major order and adding each window's terms into a zeroed copy of the plane builds every element's sum from
// the same terms in the same order, so the plane is added in once with exactly the gather's bits, at the cost
// of one scan per window instead of one per window and element.
template <int S, bool Max>
void pool_backward_plane(const PoolBackwardContext<S>& c, std::uint64_t plane_index) {
  const PoolGeom<S>& g = c.g;
  const std::uint64_t n = plane_index / g.c, ch = plane_index % g.c;
  std::uint64_t plane_len = 1, rows = 1;
  for (int a = 0; a < S; ++a) plane_len *= g.in[a];
  for (int a = 0; a + 1 < S; ++a) rows *= g.out[a];
  double* acc = row_scratch(plane_len);
  std::fill(acc, acc + plane_len, 0.0);
  const double* x = Max ? c.x.data + c.x.off + n * c.x.st[0] + ch * c.x.st[1] : nullptr;
  const std::uint64_t go_base = c.go.off + n * c.go.st[0] + ch * c.go.st[1];
  const std::uint64_t last = g.out[S - 1];
  for (std::uint64_t r = rows; r-- > 0;) {
    std::array<std::uint64_t, S> o{};
    for (std::uint64_t a = S - 1, rest = r; a-- > 0;) {
      o[a] = rest % g.out[a];
      rest /= g.out[a];
    }
    std::uint64_t go = go_base;
    for (int a = 0; a + 1 < S; ++a) go += o[a] * c.go.st[2 + a];
    // The outer taps as plane positions (and, for the max scan, as input offsets).
    const std::vector<OuterTap>& outer = outer_taps<S>(g, o, Max ? c.x.st : c.gi.st);
    for (std::uint64_t ow = last; ow-- > 0;) {
      const double grad = c.go.data[go + ow * c.go.st[S + 1]];
      const LastTaps lt = last_taps<S>(g, ow);
      if constexpr (Max) {
        const WindowScan w = scan_window<S, true>(g, x, c.x.st[S + 1], outer, lt);
        // The gather passes the gradient when the maximum sits at the element and equals its value: not a NaN.
        if (w.found && w.value == w.value) acc[w.at] += grad;
      } else {
        const std::uint64_t count = outer.size() * (lt.hi - lt.lo);
        if (count == 0) continue;
        const double term = grad / static_cast<double>(count);
        for (const OuterTap& t : outer)
          for (std::uint64_t j = lt.lo; j < lt.hi; ++j)
            acc[t.flat * g.in[S - 1] + static_cast<std::uint64_t>(lt.base + sgn(j * g.dil))] += term;
      }
    }
  }
  // Added in by rows of the last axis, the outer position advanced as an odometer.
  const std::uint64_t in_last = g.in[S - 1], gi_last = c.gi.st[S + 1];
  std::array<std::uint64_t, S> q{};
  std::uint64_t row_base = c.gi.off + n * c.gi.st[0] + ch * c.gi.st[1];
  for (std::uint64_t pos = 0; pos < plane_len; pos += in_last) {
    double* dst = c.gi.data + row_base;
    const double* src = acc + pos;
    for (std::uint64_t j = 0; j < in_last; ++j) dst[j * gi_last] = dst[j * gi_last] + src[j];
    for (int a = S - 2; a >= 0; --a) {
      row_base += c.gi.st[2 + a];
      if (++q[a] < g.in[a]) break;
      row_base -= q[a] * c.gi.st[2 + a];
      q[a] = 0;
    }
  }
}

// ---- 2 x 2 windows on vector lanes ----------------------------------------------------------------------------

// Windows of 2 x 2 taps, stride 2, without padding or dilation: every window lies inside the input, and its
// rows are two neighbouring input rows.
template <int S>
inline bool pairs_2x2(const PoolGeom<S>& g) {
  return S == 2 && g.k == 2 && g.stride == 2 && g.pad == 0 && g.dil == 1;
}

// Windows per work item of the pair kernels at least (whole segments, so items stay whole rows).
inline constexpr std::uint64_t kPairWindowsPerItem = 256;

struct PairBody {
  Pool2dPairFn fn;
  const Pool2dPairContext* ctx;
  std::uint64_t per, items;
  void operator()(std::uint64_t b) const { fn(*ctx, b * per, std::min(items, (b + 1) * per)); }
};

// Runs a pair kernel over the row segments of run_row_segments, with its rule for the calling thread alone
// (fewer than 4,096 windows, or a single segment) and otherwise several segments to a work item, never fewer
// than two items.
inline void run_pair_segments(Pool2dPairFn fn, std::uint64_t total, const Pool2dPairContext& c,
                              std::uint64_t rows) {
  const std::uint64_t items = rows * c.segments;
  if (items == 0) return;
  if (total < kIndexParallelThreshold || items < 2) {
    fn(c, 0, items);
    return;
  }
  const std::uint64_t per =
      std::max<std::uint64_t>(1, std::min((kPairWindowsPerItem + c.segment - 1) / c.segment, items / 2));
  palvar::for_each_index_with((items + per - 1) / per, PairBody{fn, &c, per, items});
}

template <int S>
inline Pool2dPairContext pair_context(const PoolGeom<S>& g) {
  Pool2dPairContext c;
  c.c = g.c;
  c.out_h = g.out[0];
  c.out_w = g.out[S - 1];
  c.segment = std::min(c.out_w, kPoolSegment);
  c.segments = (c.out_w + kPoolSegment - 1) / kPoolSegment;
  return c;
}

// ---- entry points -------------------------------------------------------------------------------------------

inline void check_pool_params(const std::string& op, const PoolParams& p) {
  if (p.stride == 0) fail(op + ": stride must be at least 1");
  if (p.dilation == 0) fail(op + ": dilation must be at least 1");
}

template <int S, bool Max>
TensorData pool_forward(const std::string& op, const TensorData& input, const PoolParams& p) {
  require_rank(op, "input", input, S + 2);
  check_pool_params(op, p);
  require_fits(op, "input", input);
  PoolGeom<S> g;
  g.c = input.shape()[1];
  g.k = p.kernel;
  g.stride = p.stride;
  g.pad = p.padding;
  g.dil = p.dilation;
  orlix::ShapeVec shape{input.shape()[0], g.c};
  for (int a = 0; a < S; ++a) {
    g.in[a] = input.shape()[2 + a];
    g.out[a] = pool_output_extent(g.in[a], p);
    if (g.out[a] == 0)
      fail(op + ": the pooling window does not fit the padded input extent " + std::to_string(g.in[a]) +
           " on axis " + std::to_string(2 + a));
    shape.push_back(g.out[a]);
  }
  TensorData out = TensorData::uninit(std::move(shape));
  if (out.numel() == 0) return out;
  if constexpr (S == 2 && Max) {
    const Pool2dPairFn fn = pool2d_pair_kernel().max_forward;
    if (fn != nullptr && pairs_2x2(g) && input.strides()[3] == 1) {
      Pool2dPairContext c = pair_context(g);
      const View<4> x = view_of<4>(input);
      const MutView<4> y = mut_view_of<4>(out);
      c.x = x.data + x.off;
      c.xs0 = x.st[0];
      c.xs1 = x.st[1];
      c.xs2 = x.st[2];
      c.out = y.data + y.off;
      c.os0 = y.st[0];
      c.os1 = y.st[1];
      c.os2 = y.st[2];
      run_pair_segments(fn, out.numel(), c, out.numel() / g.out[1]);
      return out;
    }
  }
  PoolForwardContext<S> ctx{g, view_of<S + 2>(input), mut_view_of<S + 2>(out)};
  run_row_segments<&pool_forward_row<S, Max>>(out.numel(), g.out[S - 1], ctx);
  return out;
}

// Adds the input gradient into `grad_input`; with `fresh`, `grad_input` is a new dense tensor whose elements
// hold no values yet: it is written as zeros with the gradient added (windows that tile the input are written
// whole in the scatter itself, others are zeroed first).
template <int S, bool Max>
void pool_backward(const std::string& op, const TensorData* input, const TensorData& grad_output, const PoolParams& p,
                   TensorData& grad_input, bool fresh = false) {
  require_rank(op, "input gradient", grad_input, S + 2);
  require_rank(op, "output gradient", grad_output, S + 2);
  check_pool_params(op, p);
  if (input != nullptr) {
    require_rank(op, "input", *input, S + 2);
    require_shape(op + ": input gradient shape", grad_input.shape().span(), input->shape().span());
    require_fits(op, "input", *input);
  }
  require_eq(op + ": output gradient batch extent", grad_output.shape()[0], grad_input.shape()[0]);
  require_eq(op + ": output gradient channel extent", grad_output.shape()[1], grad_input.shape()[1]);
  require_fits(op, "output gradient", grad_output);
  require_fits(op, "input gradient", grad_input);
  PoolGeom<S> g;
  g.c = grad_input.shape()[1];
  g.k = p.kernel;
  g.stride = p.stride;
  g.pad = p.padding;
  g.dil = p.dilation;
  for (int a = 0; a < S; ++a) {
    g.in[a] = grad_input.shape()[2 + a];
    g.out[a] = grad_output.shape()[2 + a];
  }
  if (grad_input.numel() == 0) return;
  PoolBackwardContext<S> ctx;
  ctx.g = g;
  if (input != nullptr) ctx.x = view_of<S + 2>(*input);
  ctx.go = view_of<S + 2>(grad_output);
  ctx.gi = mut_view_of<S + 2>(grad_input);
  if constexpr (S == 2) {
    if (fresh && windows_tile(g)) {
      const Pool2dPairFn fn = Max ? pool2d_pair_kernel().max_fill : nullptr;
      if (fn != nullptr && pairs_2x2(g) && ctx.x.st[3] == 1 && (g.out[1] == 1 || ctx.go.st[3] == 1) &&
          ctx.gi.st[3] == 1) {
        Pool2dPairContext c = pair_context(g);
        c.x = ctx.x.data + ctx.x.off;
        c.xs0 = ctx.x.st[0];
        c.xs1 = ctx.x.st[1];
        c.xs2 = ctx.x.st[2];
        c.g = ctx.go.data + ctx.go.off;
        c.gs0 = ctx.go.st[0];
        c.gs1 = ctx.go.st[1];
        c.gs2 = ctx.go.st[2];
        c.out = ctx.gi.data + ctx.gi.off;
        c.os0 = ctx.gi.st[0];
        c.os1 = ctx.gi.st[1];
        c.os2 = ctx.gi.st[2];
        run_pair_segments(fn, grad_output.numel(), c, grad_output.numel() / g.out[1]);
        return;
      }
      run_row_segments<&pool_backward_fill_row<S, Max>>(grad_output.numel(), g.out[S - 1], ctx);
      return;
    }
  }
  if (fresh) {
    const std::span<double> all = grad_input.storage.make_mut();
    std::fill(all.begin(), all.end(), 0.0);
  }
  if (windows_disjoint(g)) {
    const std::uint64_t outputs = grad_output.numel();
    run_row_segments<&pool_backward_scatter_row<S, Max>>(outputs, g.out[S - 1], ctx);
    return;
  }
  // Overlapping windows: whole planes when there are enough of them to keep every thread busy, else the
  // element gather (finer work items, the same bits).
  const std::uint64_t planes = grad_input.shape()[0] * g.c;
  if (planes >= sorbane::hardware_threads() || grad_input.numel() < kIndexParallelThreshold) {
    if (grad_input.numel() < kIndexParallelThreshold || planes < 2) {
      for (std::uint64_t i = 0; i < planes; ++i) pool_backward_plane<S, Max>(ctx, i);
    } else {
      palvar::for_each_index_with(planes, IndexBody<&pool_backward_plane<S, Max>, PoolBackwardContext<S>>{&ctx});
    }
    return;
  }
  run_indexed<&pool_backward_chunk<S, Max>>(grad_input.numel(), ctx);
}

}  // namespace orlix_ops::nn_detail
