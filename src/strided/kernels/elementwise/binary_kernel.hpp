// Generic binary map kernels, out = lhs op rhs with both operands broadcast to the output's shape, and the
// comparison kernels. One template per piece over (operation, rank); the instances are compiled in
// binary_family_*.cpp and compare_family.cpp. Callers outside this directory use binary_kernels.hpp.
//
// Pieces:
//   par_binary_slice_driver<A>      contiguous runs: one slice-kernel call below 16,384 elements, else chunks of
//                                   4,096 elements on the task runtime, one slice call per part;
//   binary_map_chunk_logical<A, D>  rows [start, end) of a strided map, each located from its multi-index;
//   binary_map_chunk_slab<A, D>     bands of 8 rows of one plane of the last two axes, in 8 x 8 tiles;
//   binary_map_par<A, D>            a validated, broadcast strided map: one inline chunk call below 16,384 rows
//                                   or bands, else the chunks on the task runtime;
//   binary_serial_walk<A, D>        the calling-thread walk of a strided map with checked accesses;
//   (merged walk)                   strided maps and comparisons whose layouts allow it run the merged walk of
//                                   detail/walk.hpp instead of the row and slab walks above, serial or split
//                                   exactly where those would be;
//   zip_compare_kernel<P, D>        the comparisons, always on the calling thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "strided/kernels/elementwise/binary_ops.hpp"
#include "strided/kernels/elementwise/detail/cache.hpp"
#include "strided/kernels/elementwise/detail/blocks.hpp"
#include "strided/kernels/elementwise/detail/common.hpp"
#include "strided/kernels/elementwise/detail/dense.hpp"
#include "strided/kernels/elementwise/detail/isa_loops.hpp"
#include "strided/kernels/elementwise/detail/parallel.hpp"
#include "strided/kernels/elementwise/detail/prefetch.hpp"
#include "strided/kernels/elementwise/detail/slice_ops.hpp"
#include "strided/kernels/elementwise/detail/walk.hpp"
#include "simd/slice.hpp"
#include "strided/layout.hpp"

namespace zuna {

// A strided map whose three layouts are validated, whose operands are broadcast to `shape` and whose output
// has no zero-stride aliasing.
template <std::size_t D>
struct BinaryMapRequest {
  const double* lhs_data;
  std::uint64_t lhs_len;
  const double* rhs_data;
  std::uint64_t rhs_len;
  double* out_data;
  std::uint64_t out_len;
  std::uint64_t n;
  std::array<std::uint64_t, D> shape;
  ZunaLayout<D> lhs_layout;
  ZunaLayout<D> rhs_layout;
  ZunaLayout<D> out_layout;
};

// Row form: item r is the run of row_len elements with flat indices r*row_len ...
template <std::size_t D>
struct BinaryMapRowCtx {
  std::array<std::uint64_t, D> shape;
  std::uint64_t row_len;
  std::uint64_t rows;
  ZunaLayout<D> lhs_layout;
  ZunaLayout<D> rhs_layout;
  ZunaLayout<D> out_layout;
  const double* lhs_data;
  const double* rhs_data;
  double* out_data;
  std::int64_t lhs_inner_stride;
  std::int64_t rhs_inner_stride;
  std::int64_t out_inner_stride;
};

// Slab form: item a is band (a mod B) of slab (a div B), B = ceil(slab_rows / tile_edge) bands per slab.
template <std::size_t D>
struct BinaryMapSlabCtx {
  std::array<std::uint64_t, D> shape;
  std::uint64_t slabs;
  std::uint64_t slab_rows;
  std::uint64_t row_len;
  std::uint64_t tile_edge;
  ZunaLayout<D> lhs_layout;
  ZunaLayout<D> rhs_layout;
  ZunaLayout<D> out_layout;
  std::int64_t lhs_row_stride;
  std::int64_t lhs_inner_stride;
  std::int64_t rhs_row_stride;
  std::int64_t rhs_inner_stride;
  std::int64_t out_row_stride;
  std::int64_t out_inner_stride;
  const double* lhs_data;
  const double* rhs_data;
  double* out_data;
};

namespace ew {

template <class F>
__attribute__((noinline)) void binary_loop_restrict(const double* __restrict a, const double* __restrict b,
                                                    double* __restrict out, std::uint64_t n) noexcept {
  for (std::uint64_t j = 0; j < n; ++j) out[j] = F::apply(a[j], b[j]);
}

template <class F>
__attribute__((noinline)) void binary_loop_plain(const double* a, const double* b, double* out, std::uint64_t n) noexcept {
  for (std::uint64_t j = 0; j < n; ++j) out[j] = F::apply(a[j], b[j]);
}

// One run of unit-stride elements in ascending order. Several elements per step when each operand is the
// output run itself or overlaps it not at all, on the widest instruction set the processor has (every member
// gives the scalar bits); a partial overlap keeps the one-at-a-time order.
template <class F>
inline void binary_run(const double* a, const double* b, double* out, std::uint64_t n) noexcept {
  if (same_or_apart(a, out, n) && same_or_apart(b, out, n)) {
    if (const BinaryRunFn wide = binary_isa_run(F::kCode)) return wide(a, b, out, n);
    if (a != out && b != out) return binary_loop_restrict<F>(a, b, out, n);
  }
  binary_loop_plain<F>(a, b, out, n);
}

template <BinaryArith A>
using ArithFn = binary_fn::Arith<A>;

// Whether the element at s lies in the run [out, out + n).
inline bool inside_run(const double* s, const double* out, std::uint64_t n) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(s);
  const auto o = reinterpret_cast<std::uintptr_t>(out);
  return a >= o && a - o < static_cast<std::uintptr_t>(n) * sizeof(double);
}

// One row of a map: out[o + j*so] = lhs[l + j*sl] op rhs[q + j*sr], j < len ascending, at positions that
// are known to be in range. The common inner-stride patterns take the vector loops: all three unit
// strides, and a broadcast operand (stride 0) against a unit-stride run into a unit-stride output, either
// order. Each element is still one IEEE operation, so the bits are the scalar walk's; a vector loop runs
// only when no element it writes is read later (the runs are the same or apart, and the broadcast element
// is not in the output run), else the one-at-a-time walk keeps the ascending order.
// `stream` asks the broadcast loops for cache-bypassing stores when the map is an in-place update (the run
// operand is the output run) whose output is far larger than the caches (see `stream_rows`). A separate
// output is usually a fresh buffer whose pages the system has just zeroed through the caches: streaming over
// those lines would write them back first, so separate outputs keep ordinary stores.
template <class F>
inline void binary_row(const double* lhs, std::int64_t l, std::int64_t sl, const double* rhs, std::int64_t q,
                       std::int64_t sr, double* out, std::int64_t o, std::int64_t so, std::uint64_t len,
                       bool stream = false) noexcept {
  if (so == 1) {
    if (sl == 1 && sr == 1) return binary_run<F>(lhs + l, rhs + q, out + o, len);
    if constexpr (requires { binary_isa_scalar_lhs_run(F::kCode); }) {
      if (sl == 0 && sr == 1 && same_or_apart(rhs + q, out + o, len) && !inside_run(lhs + l, out + o, len)) {
        if (const BinaryScalarLhsFn wide = binary_isa_scalar_lhs_run(F::kCode, stream && rhs + q == out + o))
          return wide(lhs[l], rhs + q, out + o, len);
      }
      if (sl == 1 && sr == 0 && same_or_apart(lhs + l, out + o, len) && !inside_run(rhs + q, out + o, len)) {
        if (const BinaryScalarRhsFn wide = binary_isa_scalar_rhs_run(F::kCode, stream && lhs + l == out + o))
          return wide(lhs + l, rhs[q], out + o, len);
      }
    }
  }
  for (std::uint64_t j = 0; j < len; ++j) {
    out[o] = F::apply(lhs[l], rhs[q]);
    l = wrap_add(l, sl);
    q = wrap_add(q, sr);
    o = wrap_add(o, so);
  }
}

// Whether the rows of a map write past the caches: an output of as many elements as the slice kernels
// stream from, in rows long enough that the fence closing each streamed row costs nothing noticeable.
inline bool stream_rows(std::uint64_t rows, std::uint64_t len) noexcept {
  constexpr std::uint64_t kMinStreamRow = 256;
  return len >= kMinStreamRow && rows >= (tavrel::kStreamThreshold + len - 1) / len;
}

// Whether every position p + j*s, j < count, lies in [0, len): the positions are evenly spaced, so the
// first and the last decide (a step that would leave the signed range counts as out of range).
inline bool run_in_range(std::int64_t p, std::int64_t s, std::uint64_t count, std::uint64_t len) noexcept {
  if (count == 0) return true;
  if (static_cast<std::uint64_t>(p) >= len) return false;
  std::int64_t span, last;
  if (count - 1 > static_cast<std::uint64_t>(kI64Max) || __builtin_mul_overflow(static_cast<std::int64_t>(count - 1), s, &span))
    return false;
  if (__builtin_add_overflow(p, span, &last)) return false;
  return static_cast<std::uint64_t>(last) < len;
}

// One 8 x 8 tile (rows [i0, i1), columns [j0, j1) of `cols`) of the plane whose element (0, 0) is at
// lb / rb / ob, row by row, at positions known to be in range.
template <class F>
inline void binary_tile(const double* lhs, std::int64_t lb, std::int64_t tl, std::int64_t sl, const double* rhs,
                        std::int64_t rb, std::int64_t tr, std::int64_t sr, double* out, std::int64_t ob,
                        std::int64_t to, std::int64_t so, std::uint64_t i0, std::uint64_t i1, std::uint64_t j0,
                        std::uint64_t j1, std::uint64_t cols) noexcept {
  // The lines of the tile a little further along the band, while this one is computed.
  if (const std::uint64_t n0 = j0 + kPrefetchTiles * (j1 - j0); n0 < cols) {
    const std::uint64_t n1 = std::min(cols, n0 + (j1 - j0));
    prefetch_tile<false>(lhs, lb, tl, sl, i0, i1, n0, n1);
    prefetch_tile<false>(rhs, rb, tr, sr, i0, i1, n0, n1);
    prefetch_tile<true>(out, ob, to, so, i0, i1, n0, n1);
  }
  for (std::uint64_t i = i0; i < i1; ++i) {
    std::int64_t l = wrap_add(wrap_add(lb, wrap_mul(i, tl)), wrap_mul(j0, sl));
    std::int64_t q = wrap_add(wrap_add(rb, wrap_mul(i, tr)), wrap_mul(j0, sr));
    std::int64_t o = wrap_add(wrap_add(ob, wrap_mul(i, to)), wrap_mul(j0, so));
    for (std::uint64_t j = j0; j < j1; ++j) {
      out[o] = F::apply(lhs[l], rhs[q]);
      l = wrap_add(l, sl);
      q = wrap_add(q, sr);
      o = wrap_add(o, so);
    }
  }
}

// ---- contiguous ------------------------------------------------------------------------------------------

// out[j] = lhs[j] op rhs[j], j < n, three dense runs of n elements.
template <BinaryArith A>
void par_binary_slice_driver(std::uint64_t n, const double* lhs, const double* rhs, double* out) {
  if (n == 0) return;
  if (n <= kItemsInlineMax) return binary_slice(A, lhs, n, rhs, n, out, n);
  // Chunks of 4,096 elements, split into parts as every parallel loop does; each part's chunks are
  // consecutive, so the part runs them as one slice call (the same elements, the same bits) and a long
  // part gets the slice kernel's cache-bypassing stores.
  run_parallel_parts(ceil_div(n, kDenseChunk), [=](std::uint64_t first, std::uint64_t end) {
    const std::uint64_t s = first * kDenseChunk;
    const std::uint64_t len = std::min(n, end * kDenseChunk) - s;
    binary_slice(A, lhs + s, len, rhs + s, len, out + s, len);
  });
}

// Whether every position p + i*t + j*s, i < rows, j < cols, lies in [0, len): the corners bound the rest.
inline bool plane_in_range(std::int64_t p, std::int64_t t, std::int64_t s, std::uint64_t rows, std::uint64_t cols,
                           std::uint64_t len) noexcept {
  if (rows == 0 || cols == 0) return true;
  std::int64_t row_last;
  if (rows - 1 > static_cast<std::uint64_t>(kI64Max) || __builtin_mul_overflow(static_cast<std::int64_t>(rows - 1), t, &row_last))
    return false;
  std::int64_t p2;
  if (__builtin_add_overflow(p, row_last, &p2)) return false;
  return run_in_range(p, s, cols, len) && run_in_range(p2, s, cols, len);
}

// ---- chunk kernels ---------------------------------------------------------------------------------------

template <BinaryArith A, std::size_t D>
void binary_map_chunk_logical(const BinaryMapRowCtx<D>& ctx, std::uint64_t start, std::uint64_t end) {
  using F = ArithFn<A>;
  if (start >= end) return;
  const std::uint64_t len = ctx.row_len;
  const bool stream = stream_rows(ctx.rows, len);
  const std::int64_t sl = ctx.lhs_inner_stride;
  const std::int64_t sr = ctx.rhs_inner_stride;
  const std::int64_t so = ctx.out_inner_stride;
  std::array<std::uint64_t, D> index;
  for (std::uint64_t r = start; r < end; ++r) {
    unravel<D>(r * len, ctx.shape, index);
    const std::int64_t l = ctx.lhs_layout.physical_offset(index).expect("validated lhs layout must map every logical index");
    const std::int64_t q = ctx.rhs_layout.physical_offset(index).expect("validated rhs layout must map every logical index");
    const std::int64_t o = ctx.out_layout.physical_offset(index).expect("validated output layout must map every logical index");
    if (len == 0) continue;
    binary_row<F>(ctx.lhs_data, l, sl, ctx.rhs_data, q, sr, ctx.out_data, o, so, len, stream);
  }
}

template <BinaryArith A, std::size_t D>
void binary_map_chunk_slab(const BinaryMapSlabCtx<D>& ctx, std::uint64_t start, std::uint64_t end) {
  using F = ArithFn<A>;
  static_assert(D >= 2);
  if (start >= end) return;
  const std::uint64_t e = ctx.tile_edge;
  if (e == 0) orlix::invariant_failure("attempt to divide by zero");
  const std::uint64_t rows = ctx.slab_rows;
  const std::uint64_t cols = ctx.row_len;
  const std::uint64_t bands = ceil_div(rows, e);
  const std::uint64_t plane = rows * cols;
  std::array<std::uint64_t, D> index;
  for (std::uint64_t a = start; a < end; ++a) {
    if (bands == 0) orlix::invariant_failure("attempt to divide by zero");
    const std::uint64_t s = a / bands;
    const std::uint64_t b = a % bands;
    unravel<D>(s * plane, ctx.shape, index);
    const std::int64_t lb = ctx.lhs_layout.physical_offset(index).expect("validated lhs layout must map every logical index");
    const std::int64_t rb = ctx.rhs_layout.physical_offset(index).expect("validated rhs layout must map every logical index");
    const std::int64_t ob = ctx.out_layout.physical_offset(index).expect("validated output layout must map every logical index");
    if (cols == 0) continue;
    const std::uint64_t r0 = b * e;
    const std::uint64_t r1 = std::min(rows, r0 + e);
    for (std::uint64_t c0 = 0; c0 < cols; c0 += e) {
      const std::uint64_t c1 = std::min(cols, c0 + e);
      binary_tile<F>(ctx.lhs_data, lb, ctx.lhs_row_stride, ctx.lhs_inner_stride, ctx.rhs_data, rb, ctx.rhs_row_stride,
                     ctx.rhs_inner_stride, ctx.out_data, ob, ctx.out_row_stride, ctx.out_inner_stride, r0, r1, c0, c1, cols);
    }
  }
}

// ---- merged walk -----------------------------------------------------------------------------------------

// The items a large map is split into: rows of the last axis when the three last-axis strides are below 8 in
// magnitude (always at rank 1), else bands of 8 rows of the planes of the last two axes. Up to 16,383 items
// the map runs in one call on the calling thread, beyond that on the task runtime, whatever walk serves it.
template <std::size_t D>
std::uint64_t binary_split_items(const BinaryMapRequest<D>& req) noexcept {
  const std::uint64_t cols = req.shape[D - 1];
  if (req.n == 0 || cols == 0) return 0;
  const bool rows_path = D == 1 || req.shape[D >= 2 ? D - 2 : 0] == 0 ||
                         (small_stride(req.lhs_layout.strides[D - 1]) && small_stride(req.rhs_layout.strides[D - 1]) &&
                          small_stride(req.out_layout.strides[D - 1]));
  if (rows_path) return req.n / cols;
  const std::uint64_t slab_rows = req.shape[D >= 2 ? D - 2 : 0];
  return req.n / (slab_rows * cols) * ceil_div(slab_rows, kTile);
}

// The merged walk of a map with at least one element (see detail/walk.hpp), or false when its layouts need the
// row-major walk.
template <std::size_t D>
bool plan_binary_walk(const BinaryMapRequest<D>& req, WalkPlan& plan) noexcept {
  const WalkOperand inputs[2] = {{req.lhs_data, req.lhs_layout.strides.data(), req.lhs_layout.offset},
                                 {req.rhs_data, req.rhs_layout.strides.data(), req.rhs_layout.offset}};
  return plan_walk(std::span<const std::uint64_t>(req.shape.data(), D), req.out_data, req.out_layout.strides.data(),
                   req.out_layout.offset, inputs, plan);
}

// ---- parallel map driver ---------------------------------------------------------------------------------

template <BinaryArith A, std::size_t D>
void binary_map_par(const BinaryMapRequest<D>& req) {
  const std::uint64_t n = req.n;
  const std::uint64_t cols = req.shape[D - 1];
  if (n == 0 || cols == 0) return;
  if (WalkPlan plan; plan_binary_walk(req, plan)) {
    constexpr WalkBlockFn kBlock = &binary_block<ArithFn<A>>;
    if (binary_split_items(req) <= kItemsInlineMax) return walk_serial(plan, kBlock, nullptr);
    const BinaryBlockOptions options{stream_rows(plan.rows, plan.cols)};
    return walk_parallel<kBlock>(plan, &options);
  }
  const std::int64_t sl = req.lhs_layout.strides[D - 1];
  const std::int64_t sr = req.rhs_layout.strides[D - 1];
  const std::int64_t so = req.out_layout.strides[D - 1];
  const bool rows_path = D == 1 || req.shape[D >= 2 ? D - 2 : 0] == 0 || (small_stride(sl) && small_stride(sr) && small_stride(so));
  if (rows_path) {
    if (cols > n) return;
    const BinaryMapRowCtx<D> c{req.shape,    cols,         n / cols,     req.lhs_layout, req.rhs_layout, req.out_layout,
                               req.lhs_data, req.rhs_data, req.out_data, sl,             sr,             so};
    const std::uint64_t rows = c.rows;
    const std::uint64_t per = items_per_chunk(cols);
    if (rows <= kItemsInlineMax) return binary_map_chunk_logical<A, D>(c, 0, rows);
    return run_parallel_chunks(ceil_div(rows, per), [&c, per, rows](std::uint64_t i) {
      binary_map_chunk_logical<A, D>(c, i * per, std::min(rows, (i + 1) * per));
    });
  } else {
    if constexpr (D >= 2) {
      const std::uint64_t slab_rows = req.shape[D - 2];
      const std::uint64_t slabs = n / (slab_rows * cols);
      const std::uint64_t items = slabs * ceil_div(slab_rows, kTile);
      const std::uint64_t e = kTile * cols == 0 ? 1 : kTile * cols;
      const std::uint64_t per = items_per_chunk(e);
      const BinaryMapSlabCtx<D> ctx{req.shape,
                                    slabs,
                                    slab_rows,
                                    cols,
                                    kTile,
                                    req.lhs_layout,
                                    req.rhs_layout,
                                    req.out_layout,
                                    req.lhs_layout.strides[D - 2],
                                    sl,
                                    req.rhs_layout.strides[D - 2],
                                    sr,
                                    req.out_layout.strides[D - 2],
                                    so,
                                    req.lhs_data,
                                    req.rhs_data,
                                    req.out_data};
      if (items == 0) return;
      if (items <= kItemsInlineMax) return binary_map_chunk_slab<A, D>(ctx, 0, items);
      return run_parallel_chunks(ceil_div(items, per), [&ctx, per, items](std::uint64_t i) {
        binary_map_chunk_slab<A, D>(ctx, i * per, std::min(items, (i + 1) * per));
      });
    }
  }
}

// ---- serial strided walk ---------------------------------------------------------------------------------

// The calling-thread walk of a strided map with every access checked: rows when the three last-axis strides
// are below 8 in magnitude (always at rank 1), else 8 x 8 tiles of the last two axes plane by plane.
template <BinaryArith A, std::size_t D>
Result<void> binary_serial_walk(const BinaryMapRequest<D>& req) {
  using F = ArithFn<A>;
  const std::uint64_t n = req.n;
  if (n == 0) return {};
  const std::uint64_t cols = req.shape[D - 1];
  const std::int64_t sl = req.lhs_layout.strides[D - 1];
  const std::int64_t sr = req.rhs_layout.strides[D - 1];
  const std::int64_t so = req.out_layout.strides[D - 1];
  std::array<std::uint64_t, D> index;
  auto step = [&](std::int64_t l, std::int64_t q, std::int64_t o) {
    check_index(l, req.lhs_len);
    check_index(q, req.rhs_len);
    check_index(o, req.out_len);
    req.out_data[o] = F::apply(req.lhs_data[l], req.rhs_data[q]);
  };
  if (D == 1 || (small_stride(sl) && small_stride(sr) && small_stride(so))) {
    const std::uint64_t rows = n / cols;
    for (std::uint64_t r = 0; r < rows; ++r) {
      unravel<D>(r * cols, req.shape, index);
      auto pl = req.lhs_layout.physical_offset(index);
      if (!pl) return std::move(pl).error();
      auto pr = req.rhs_layout.physical_offset(index);
      if (!pr) return std::move(pr).error();
      auto po = req.out_layout.physical_offset(index);
      if (!po) return std::move(po).error();
      std::int64_t l = *pl, q = *pr, o = *po;
      // A row whose first and last positions are in range has every position in range: it runs unchecked.
      if (run_in_range(l, sl, cols, req.lhs_len) && run_in_range(q, sr, cols, req.rhs_len) &&
          run_in_range(o, so, cols, req.out_len)) {
        binary_row<F>(req.lhs_data, l, sl, req.rhs_data, q, sr, req.out_data, o, so, cols);
        continue;
      }
      for (std::uint64_t j = 0; j < cols; ++j) {
        step(l, q, o);
        l = wrap_add(l, sl);
        q = wrap_add(q, sr);
        o = wrap_add(o, so);
      }
    }
    return {};
  }
  if constexpr (D >= 2) {
    const std::uint64_t rows = req.shape[D - 2];
    const std::uint64_t planes = n / (rows * cols);
    const std::int64_t tl = req.lhs_layout.strides[D - 2];
    const std::int64_t tr = req.rhs_layout.strides[D - 2];
    const std::int64_t to = req.out_layout.strides[D - 2];
    for (std::uint64_t p = 0; p < planes; ++p) {
      unravel<D>(p * rows * cols, req.shape, index);
      auto pl = req.lhs_layout.physical_offset(index);
      if (!pl) return std::move(pl).error();
      auto pr = req.rhs_layout.physical_offset(index);
      if (!pr) return std::move(pr).error();
      auto po = req.out_layout.physical_offset(index);
      if (!po) return std::move(po).error();
      // A plane whose four corners are in range has every position in range: it runs unchecked.
      const bool unchecked = plane_in_range(*pl, tl, sl, rows, cols, req.lhs_len) &&
                             plane_in_range(*pr, tr, sr, rows, cols, req.rhs_len) &&
                             plane_in_range(*po, to, so, rows, cols, req.out_len);
      for (std::uint64_t i0 = 0; i0 < rows; i0 += kTile) {
        const std::uint64_t i1 = std::min(rows, i0 + kTile);
        for (std::uint64_t j0 = 0; j0 < cols; j0 += kTile) {
          const std::uint64_t j1 = std::min(cols, j0 + kTile);
          if (unchecked) {
            binary_tile<F>(req.lhs_data, *pl, tl, sl, req.rhs_data, *pr, tr, sr, req.out_data, *po, to, so, i0, i1, j0, j1, cols);
            continue;
          }
          for (std::uint64_t i = i0; i < i1; ++i)
            for (std::uint64_t j = j0; j < j1; ++j)
              step(wrap_add(wrap_add(*pl, wrap_mul(i, tl)), wrap_mul(j, sl)),
                   wrap_add(wrap_add(*pr, wrap_mul(i, tr)), wrap_mul(j, sr)),
                   wrap_add(wrap_add(*po, wrap_mul(i, to)), wrap_mul(j, so)));
        }
      }
    }
  }
  return {};
}

// ---- comparisons -----------------------------------------------------------------------------------------

// Writes 1.0 where the comparison of lhs and rhs holds and +0.0 elsewhere. No broadcasting: both operand
// shapes must equal the output's. Always on the calling thread.
template <ComparePred P, std::size_t D>
Result<void> zip_compare_kernel(const ZunaViewMut<D>& out, const ZunaView<D>& lhs, const ZunaView<D>& rhs) {
  using F = binary_fn::Compare<P>;
  if (lhs.layout.shape != out.layout.shape) return ZunaError::shape_mismatch(out.layout.shape_vec(), lhs.layout.shape_vec());
  if (rhs.layout.shape != out.layout.shape) return ZunaError::shape_mismatch(out.layout.shape_vec(), rhs.layout.shape_vec());
  if (auto r = out.layout.check_storage_len(out.len); !r) return r;
  if (auto r = lhs.layout.check_storage_len(lhs.len); !r) return r;
  if (auto r = rhs.layout.check_storage_len(rhs.len); !r) return r;
  if (has_zero_stride_alias(out.layout))
    return ZunaError::storage_error("zip mutable output layout must not contain zero-stride aliasing");
  const auto ro = dense_run(out.layout, out.len);
  const auto rl = dense_run(lhs.layout, lhs.len);
  const auto rr = dense_run(rhs.layout, rhs.len);
  if (ro && rl && rr) {
    const std::uint64_t n = std::min({ro->second, rl->second, rr->second});
    binary_run<F>(lhs.data + rl->first, rhs.data + rr->first, out.data + ro->first, n);
    return {};
  }
  auto count = shape_product(out.layout.shape);
  if (!count) return std::move(count).error();
  const std::uint64_t last = out.layout.shape[D - 1];
  if (*count == 0 || last == 0) return {};
  const WalkOperand inputs[2] = {{lhs.data, lhs.layout.strides.data(), lhs.layout.offset},
                                 {rhs.data, rhs.layout.strides.data(), rhs.layout.offset}};
  if (WalkPlan plan; plan_walk(out.layout.shape_span(), out.data, out.layout.strides.data(), out.layout.offset, inputs, plan)) {
    walk_serial(plan, &binary_block<F>, nullptr);
    return {};
  }
  const std::uint64_t rows = *count / last;
  const std::int64_t so = out.layout.strides[D - 1];
  const std::int64_t sl = lhs.layout.strides[D - 1];
  const std::int64_t sr = rhs.layout.strides[D - 1];
  std::array<std::uint64_t, D> index;
  for (std::uint64_t r = 0; r < rows; ++r) {
    unravel<D>(r * last, out.layout.shape, index);
    auto po = out.layout.physical_offset(index);
    if (!po) return std::move(po).error();
    auto pl = lhs.layout.physical_offset(index);
    if (!pl) return std::move(pl).error();
    auto pr = rhs.layout.physical_offset(index);
    if (!pr) return std::move(pr).error();
    std::int64_t o = *po, l = *pl, q = *pr;
    for (std::uint64_t j = 0; j < last; ++j) {
      check_index(o, out.len);
      check_index(l, lhs.len);
      check_index(q, rhs.len);
      out.data[o] = F::apply(lhs.data[l], rhs.data[q]);
      o = wrap_add(o, so);
      l = wrap_add(l, sl);
      q = wrap_add(q, sr);
    }
  }
  return {};
}

// ---- arithmetic entry ------------------------------------------------------------------------------------

inline ZunaError binary_alias_error() {
  return ZunaError::storage_error("binary output layout must not contain zero-stride aliasing");
}

// out = lhs op rhs with both operands broadcast to the output's shape, at any rank. Order of decisions:
// broadcast check (lhs, then rhs); dense equal-shape views take the slice kernels (parallel above the cache
// budget); otherwise the three layouts are validated, a repeating output is refused, and the broadcast map
// runs on the parallel driver above the cache budget or serially on the calling thread (the merged walk where
// the layouts allow it, else the row or slab walk).
template <BinaryArith A, std::size_t D>
Result<void> binary_map(const ZunaView<D>& lhs, const ZunaView<D>& rhs, const ZunaViewMut<D>& out) {
  const auto& shape = out.layout.shape;
  auto lb = lhs.layout.broadcast_to(shape);
  if (!lb) return std::move(lb).error();
  auto rb = rhs.layout.broadcast_to(shape);
  if (!rb) return std::move(rb).error();
  const auto dl = dense_run(lhs.layout, lhs.len);
  const auto dr = dense_run(rhs.layout, rhs.len);
  const auto dout = dense_run(out.layout, out.len);
  if (dl && dr && dout && lhs.layout.shape == shape && rhs.layout.shape == shape) {
    const std::uint64_t n = dl->second;
    const double* a = lhs.data + dl->first;
    const double* b = rhs.data + dr->first;
    double* o = out.data + dout->first;
    if (binary_exceeds_cache(n, l3_cache_bytes())) {
      par_binary_slice_driver<A>(n, a, b, o);
    } else {
      binary_slice(A, a, n, b, n, o, n);
    }
    return {};
  }
  if (auto r = lhs.layout.check_storage_len(lhs.len); !r) return r;
  if (auto r = rhs.layout.check_storage_len(rhs.len); !r) return r;
  if (auto r = out.layout.check_storage_len(out.len); !r) return r;
  if (has_zero_stride_alias(out.layout)) return binary_alias_error();
  auto count = shape_product(shape);
  if (!count) return std::move(count).error();
  const BinaryMapRequest<D> req{lhs.data, lhs.len, rhs.data, rhs.len, out.data, out.len, *count,
                                shape,    *lb,     *rb,      out.layout};
  if (binary_exceeds_cache(*count, l3_cache_bytes())) {
    binary_map_par<A, D>(req);
    return {};
  }
  if (WalkPlan plan; *count != 0 && plan_binary_walk(req, plan)) {
    walk_serial(plan, &binary_block<ArithFn<A>>, nullptr);
    return {};
  }
  return binary_serial_walk<A, D>(req);
}

}  // namespace ew
}  // namespace zuna
