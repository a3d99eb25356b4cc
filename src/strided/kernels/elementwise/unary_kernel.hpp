// The generic element-wise unary kernel, `unary_par_kernel<K, D>`: one template over the element operation K
// and the rank D (1..6), with the element function inlined into every loop. Only the explicit instantiations
// (unary_family_*.cpp) and tests include this file; everything else uses unary_kernels.hpp.
//
// Paths, chosen per call:
//   dense     both views one row-major run: inline up to 65,535 elements, else chunks of 4,096 elements on the
//             task runtime (one chunk loop per operation, shared by every rank);
//   strided   validated first, then (ranks 2..6) the merged walk of detail/walk.hpp: axes merged, blocks of
//             rows on the vector row and tile loops. It runs on the calling thread up to 65,535 elements, and
//             above that when the call splits into at most 16,383 items (rows when both last-axis strides are
//             below 8 in magnitude, else 8-row slabs of the last two axes), on the task runtime beyond.
//             Layouts the merged walk refuses (an output overlapping its input without being laid out as it, or
//             itself) keep the row-major walks: up to 65,535 elements inline, row by row or in 8 x 8 tiles of
//             the last two axes, above that the rows or slabs on the logical-index or slab chunk kernel, split
//             alike. Rank 1 always walks a strided view serially.
// Every path evaluates the same element function, so results never depend on the path, rank, or split.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "strided/kernels/elementwise/detail/blocks.hpp"
#include "strided/kernels/elementwise/detail/common.hpp"
#include "strided/kernels/elementwise/detail/dense.hpp"
#include "strided/kernels/elementwise/detail/isa_loops.hpp"
#include "strided/kernels/elementwise/detail/parallel.hpp"
#include "strided/kernels/elementwise/detail/prefetch.hpp"
#include "strided/kernels/elementwise/detail/unary_formulas.hpp"
#include "strided/kernels/elementwise/detail/walk.hpp"
#include "strided/kernels/elementwise/unary_ops.hpp"
#include "strided/layout.hpp"

namespace zuna {

template <UnaryKernelOp K>
using UnaryFn = typename unary_fn::FunctorOf<K>::type;

// Context of the logical-index chunk kernel: rows of the last axis, located from their multi-index.
template <std::size_t D>
struct UnaryLogicalCtx {
  std::array<std::uint64_t, D> shape;
  std::uint64_t row_len;
  std::uint64_t row_count;
  ZunaLayout<D> input;
  ZunaLayout<D> output;
  const double* input_data;
  double* output_data;
  UnaryScalarParam param;  // read only by the parameterised operations
  std::int64_t input_inner_stride;
  std::int64_t output_inner_stride;
};

// Context of the slab chunk kernel: slabs of up to `slab_rows` rows of one plane of the last two axes, walked
// in slab_rows x slab_rows tiles.
template <std::size_t D>
struct UnarySlabCtx {
  std::array<std::uint64_t, D> shape;
  std::uint64_t plane_count;
  std::uint64_t plane_rows;
  std::uint64_t row_len;
  std::uint64_t slab_rows;
  ZunaLayout<D> input;
  ZunaLayout<D> output;
  std::array<std::int64_t, 2> input_tile_strides;   // axis D-2, axis D-1
  std::array<std::int64_t, 2> output_tile_strides;  // axis D-2, axis D-1
  const double* input_data;
  double* output_data;
  UnaryScalarParam param;
};

namespace ew {

template <class F>
__attribute__((noinline)) void unary_loop_disjoint(const double* __restrict in, double* __restrict out,
                                                   std::uint64_t n, const UnaryParams p) noexcept {
  for (std::uint64_t j = 0; j < n; ++j) out[j] = F::apply(in[j], p);
}

template <class F>
__attribute__((noinline)) void unary_loop_in_place(double* __restrict io, std::uint64_t n, const UnaryParams p) noexcept {
  for (std::uint64_t j = 0; j < n; ++j) io[j] = F::apply(io[j], p);
}

// out[j] = f(in[j]) for j ascending. Pure arithmetic functions run several elements per step when the two
// runs are the same or do not overlap, on the widest instruction set the processor has (every member gives
// the scalar bits); a partial overlap keeps the one-at-a-time ascending order, so an element written early
// is what a later element reads.
template <UnaryKernelOp K>
inline void unary_dense_loop(const double* in, double* out, std::uint64_t n, const UnaryParams& p) noexcept {
  using F = UnaryFn<K>;
  if (same_or_apart(in, out, n)) {
    // Members exist for the pure arithmetic functions (and a few written by hand; see isa_loops.hpp).
    if (const UnaryRunFn wide = unary_isa_run(K)) return wide(in, out, n, p);
    if constexpr (F::kVectorizable) {
      if (in == out) return unary_loop_in_place<F>(out, n, p);
      return unary_loop_disjoint<F>(in, out, n, p);
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) out[j] = F::apply(in[j], p);
}

// The chunk loop of contiguous work, shared by every rank of an operation: inline below 65,536 elements,
// else 4,096-element chunks on the task runtime (the calling thread taking the first part).
template <UnaryKernelOp K>
void unary_dense(const double* in, double* out, std::uint64_t n, UnaryScalarParam word) {
  using F = UnaryFn<K>;
  const UnaryParams p = decode_unary_param(F::kForm, word);
  if (n <= kDenseInlineMax) {
    unary_dense_loop<K>(in, out, n, p);
    return;
  }
  run_parallel_chunks(ceil_div(n, kDenseChunk), [=](std::uint64_t i) noexcept {
    const std::uint64_t s = i * kDenseChunk;
    const std::uint64_t e = std::min(s + kDenseChunk, n);
    if (s < e) unary_dense_loop<K>(in + s, out + s, e - s, p);
  });
}

// Rows [start, end) of a large strided call.
template <UnaryKernelOp K, std::size_t D>
void unary_chunk_kernel_logical(const UnaryLogicalCtx<D>& ctx, std::uint64_t start, std::uint64_t end) {
  using F = UnaryFn<K>;
  if (start >= end) return;
  const UnaryParams p = decode_unary_param(F::kForm, ctx.param);
  const std::uint64_t len = ctx.row_len;
  const std::int64_t si = ctx.input_inner_stride;
  const std::int64_t so = ctx.output_inner_stride;
  std::array<std::uint64_t, D> index;
  for (std::uint64_t r = start; r < end; ++r) {
    unravel<D>(r * len, ctx.shape, index);
    const std::int64_t i0 = ctx.input.physical_offset(index).expect("validated input layout must map every logical index");
    const std::int64_t o0 = ctx.output.physical_offset(index).expect("validated output layout must map every logical index");
    if (si == 1 && so == 1) {
      unary_dense_loop<K>(ctx.input_data + i0, ctx.output_data + o0, len, p);
      continue;
    }
    std::int64_t i = i0;
    std::int64_t o = o0;
    for (std::uint64_t j = 0; j < len; ++j) {
      ctx.output_data[o] = F::apply(ctx.input_data[i], p);
      i = wrap_add(i, si);
      o = wrap_add(o, so);
    }
  }
}

// Slabs [start, end) of a large strided call; slab u is slab u mod m of plane u div m, m slabs per plane.
template <UnaryKernelOp K, std::size_t D>
void unary_chunk_kernel_slab(const UnarySlabCtx<D>& ctx, std::uint64_t start, std::uint64_t end) {
  using F = UnaryFn<K>;
  static_assert(D >= 2);
  if (start >= end) return;
  const std::uint64_t h = ctx.slab_rows;
  const std::uint64_t rows = ctx.plane_rows;
  const std::uint64_t cols = ctx.row_len;
  if (h == 0) orlix::invariant_failure("attempt to divide by zero");
  const std::uint64_t m = ceil_div(rows, h);
  if (m == 0) orlix::invariant_failure("attempt to divide by zero");
  const UnaryParams p = decode_unary_param(F::kForm, ctx.param);
  const auto [tir, tic] = ctx.input_tile_strides;
  const auto [tor, toc] = ctx.output_tile_strides;
  std::array<std::uint64_t, D> index;
  for (std::uint64_t u = start; u < end; ++u) {
    const std::uint64_t q = u / m;
    const std::uint64_t w = u % m;
    unravel<D>(q * rows * cols, ctx.shape, index);
    const std::int64_t bi = ctx.input.physical_offset(index).expect("validated input layout must map every slab base");
    const std::int64_t bo = ctx.output.physical_offset(index).expect("validated output layout must map every slab base");
    const std::uint64_t r0 = w * h;
    const std::uint64_t r1 = std::min(rows, r0 + h);
    for (std::uint64_t j0 = 0; j0 < cols; j0 += h) {
      const std::uint64_t j1 = std::min(cols, j0 + h);
      if (const std::uint64_t n0 = j0 + kPrefetchTiles * h; n0 < cols) {
        const std::uint64_t n1 = std::min(cols, n0 + h);
        prefetch_tile<false>(ctx.input_data, bi, tir, tic, r0, r1, n0, n1);
        prefetch_tile<true>(ctx.output_data, bo, tor, toc, r0, r1, n0, n1);
      }
      for (std::uint64_t r = r0; r < r1; ++r) {
        std::int64_t i = wrap_add(bi, wrap_mul(r, tir));
        std::int64_t o = wrap_add(bo, wrap_mul(r, tor));
        i = wrap_add(i, wrap_mul(j0, tic));
        o = wrap_add(o, wrap_mul(j0, toc));
        for (std::uint64_t j = j0; j < j1; ++j) {
          ctx.output_data[o] = F::apply(ctx.input_data[i], p);
          i = wrap_add(i, tic);
          o = wrap_add(o, toc);
        }
      }
    }
  }
}

// Strided call of 65,536 elements or more at ranks 2..6: rows or slabs, one inline call up to 16,383 items.
template <UnaryKernelOp K, std::size_t D>
void unary_strided_partition(const ZunaView<D>& in, const ZunaViewMut<D>& out, std::uint64_t n, UnaryScalarParam word) {
  const std::uint64_t cols = in.layout.shape[D - 1];
  const std::uint64_t rows_per_plane = in.layout.shape[D - 2];
  const std::int64_t s_in = in.layout.strides[D - 1];
  const std::int64_t s_out = out.layout.strides[D - 1];
  if (small_stride(s_in) && small_stride(s_out)) {
    const UnaryLogicalCtx<D> ctx{in.layout.shape, cols, n / cols, in.layout, out.layout, in.data, out.data, word, s_in, s_out};
    const std::uint64_t items = ctx.row_count;
    if (items <= kItemsInlineMax) return unary_chunk_kernel_logical<K, D>(ctx, 0, items);
    const std::uint64_t per = items_per_chunk(cols);
    return run_parallel_chunks(ceil_div(items, per), [&ctx, per, items](std::uint64_t i) {
      unary_chunk_kernel_logical<K, D>(ctx, i * per, std::min(items, (i + 1) * per));
    });
  }
  const std::uint64_t planes = n / (rows_per_plane * cols);
  const UnarySlabCtx<D> ctx{in.layout.shape,
                            planes,
                            rows_per_plane,
                            cols,
                            kTile,
                            in.layout,
                            out.layout,
                            {in.layout.strides[D - 2], s_in},
                            {out.layout.strides[D - 2], s_out},
                            in.data,
                            out.data,
                            word};
  const std::uint64_t items = ceil_div(rows_per_plane, kTile) * planes;
  if (items <= kItemsInlineMax) return unary_chunk_kernel_slab<K, D>(ctx, 0, items);
  const std::uint64_t per = items_per_chunk(kTile * cols);
  return run_parallel_chunks(ceil_div(items, per), [&ctx, per, items](std::uint64_t i) {
    unary_chunk_kernel_slab<K, D>(ctx, i * per, std::min(items, (i + 1) * per));
  });
}

// Strided call of at most 65,535 elements at ranks 2..6, on the calling thread with checked accesses.
template <UnaryKernelOp K, std::size_t D>
Result<void> unary_strided_inline(const ZunaView<D>& in, const ZunaViewMut<D>& out, std::uint64_t n, UnaryScalarParam word) {
  using F = UnaryFn<K>;
  const UnaryParams p = decode_unary_param(F::kForm, word);
  const std::uint64_t cols = in.layout.shape[D - 1];
  const std::int64_t s_in = in.layout.strides[D - 1];
  const std::int64_t s_out = out.layout.strides[D - 1];
  std::array<std::uint64_t, D> index;
  // `count` elements along the last axis from positions i (input) and o (output).
  auto walk = [&](std::int64_t i, std::int64_t o, std::uint64_t count) {
    for (std::uint64_t j = 0; j < count; ++j) {
      check_index(i, in.len);
      const double y = F::apply(in.data[i], p);
      check_index(o, out.len);
      out.data[o] = y;
      i = wrap_add(i, s_in);
      o = wrap_add(o, s_out);
    }
  };
  if (small_stride(s_in) && small_stride(s_out)) {
    const std::uint64_t rows = n / cols;
    for (std::uint64_t r = 0; r < rows; ++r) {
      unravel<D>(r * cols, in.layout.shape, index);
      auto pi = in.layout.physical_offset(index);
      if (!pi) return std::move(pi).error();
      auto po = out.layout.physical_offset(index);
      if (!po) return std::move(po).error();
      walk(*pi, *po, cols);
    }
    return {};
  }
  const std::uint64_t rows_per_plane = in.layout.shape[D - 2];
  const std::uint64_t planes = n / (rows_per_plane * cols);
  const std::int64_t t_in = in.layout.strides[D - 2];
  const std::int64_t t_out = out.layout.strides[D - 2];
  for (std::uint64_t pl = 0; pl < planes; ++pl) {
    unravel<D>(pl * rows_per_plane * cols, in.layout.shape, index);
    auto pi = in.layout.physical_offset(index);
    if (!pi) return std::move(pi).error();
    auto po = out.layout.physical_offset(index);
    if (!po) return std::move(po).error();
    for (std::uint64_t r0 = 0; r0 < rows_per_plane; r0 += kTile) {
      const std::uint64_t r1 = std::min(rows_per_plane, r0 + kTile);
      for (std::uint64_t c0 = 0; c0 < cols; c0 += kTile) {
        const std::uint64_t c1 = std::min(cols, c0 + kTile);
        for (std::uint64_t q = r0; q < r1; ++q) {
          walk(wrap_add(wrap_add(*pi, wrap_mul(q, t_in)), wrap_mul(c0, s_in)),
               wrap_add(wrap_add(*po, wrap_mul(q, t_out)), wrap_mul(c0, s_out)), c1 - c0);
        }
      }
    }
  }
  return {};
}

inline ZunaError output_alias_error() { return ZunaError::storage_error("map output layout must not contain zero-stride aliasing"); }

// Layout checks of the rank-1 strided path: input storage, output storage, then a repeating output.
inline Result<void> check_unary_layouts_r1(const ZunaView<1>& in, const ZunaViewMut<1>& out) {
  if (auto r = in.layout.check_storage_len(in.len); !r) return r;
  if (auto r = out.layout.check_storage_len(out.len); !r) return r;
  if (out.layout.shape[0] >= 2 && out.layout.strides[0] == 0) return output_alias_error();
  return {};
}

template <UnaryKernelOp K>
Result<void> unary_kernel_r1(const ZunaView<1>& in, const ZunaViewMut<1>& out, UnaryScalarParam word) {
  using F = UnaryFn<K>;
  const std::uint64_t n = in.layout.shape[0];
  if (n != out.layout.shape[0]) return ZunaError::shape_mismatch({n}, {out.layout.shape[0]});
  const auto din = dense_run(in.layout, in.len);
  const auto dout = dense_run(out.layout, out.len);
  if (din && dout) {
    unary_dense<K>(in.data + din->first, out.data + dout->first, n, word);
    return {};
  }
  if (auto r = check_unary_layouts_r1(in, out); !r) return r;
  if (n == 0) return {};
  const UnaryParams p = decode_unary_param(F::kForm, word);
  const std::array<std::uint64_t, 1> zero{0};
  const std::int64_t s_in = in.layout.strides[0];
  const std::int64_t s_out = out.layout.strides[0];
  if (n <= kDenseInlineMax) {
    auto pi = in.layout.physical_offset(zero);
    if (!pi) return std::move(pi).error();
    auto po = out.layout.physical_offset(zero);
    if (!po) return std::move(po).error();
    std::int64_t i = *pi;
    std::int64_t o = *po;
    for (std::uint64_t j = 0; j < n; ++j) {
      check_index(i, in.len);
      check_index(o, out.len);
      out.data[o] = F::apply(in.data[i], p);
      i = wrap_add(i, s_in);
      o = wrap_add(o, s_out);
    }
    return {};
  }
  std::int64_t i = in.layout.physical_offset(zero).expect("validated input layout must map every logical index");
  std::int64_t o = out.layout.physical_offset(zero).expect("validated output layout must map every logical index");
  for (std::uint64_t j = 0; j < n; ++j) {
    out.data[o] = F::apply(in.data[i], p);
    i = wrap_add(i, s_in);
    o = wrap_add(o, s_out);
  }
  return {};
}

// The items a strided call of 65,536 elements or more is split into: rows when both last-axis strides are below
// 8 in magnitude, else bands of 8 rows of the planes of the last two axes. Up to 16,383 items the call runs in
// one call on the calling thread, beyond that on the task runtime, whatever walk serves it.
template <std::size_t D>
std::uint64_t unary_split_items(const ZunaLayout<D>& in, const ZunaLayout<D>& out, std::uint64_t n) noexcept {
  const std::uint64_t cols = in.shape[D - 1];
  if (small_stride(in.strides[D - 1]) && small_stride(out.strides[D - 1])) return n / cols;
  const std::uint64_t rows_per_plane = in.shape[D - 2];
  return ceil_div(rows_per_plane, kTile) * (n / (rows_per_plane * cols));
}

template <UnaryKernelOp K, std::size_t D>
Result<void> unary_kernel_nd(const ZunaView<D>& in, const ZunaViewMut<D>& out, UnaryScalarParam word) {
  if (in.layout.shape != out.layout.shape) return ZunaError::shape_mismatch(in.layout.shape_vec(), out.layout.shape_vec());
  const auto din = dense_run(in.layout, in.len);
  const auto dout = dense_run(out.layout, out.len);
  if (din && dout) {
    unary_dense<K>(in.data + din->first, out.data + dout->first, din->second, word);
    return {};
  }
  if (auto r = in.layout.check_storage_len(in.len); !r) return r;
  if (auto r = out.layout.check_storage_len(out.len); !r) return r;
  if (has_zero_stride_alias(out.layout)) return output_alias_error();
  auto count = shape_product(out.layout.shape);
  if (!count) return std::move(count).error();
  const std::uint64_t n = *count;
  const WalkOperand input{in.data, in.layout.strides.data(), in.layout.offset};
  if (WalkPlan plan; n != 0 && plan_walk(out.layout.shape_span(), out.data, out.layout.strides.data(),
                                         out.layout.offset, std::span<const WalkOperand>(&input, 1), plan)) {
    const UnaryParams p = decode_unary_param(UnaryFn<K>::kForm, word);
    constexpr WalkBlockFn kBlock = &unary_block<K, UnaryFn<K>, &unary_dense_loop<K>>;
    if (n > kDenseInlineMax && unary_split_items<D>(in.layout, out.layout, n) > kItemsInlineMax) {
      walk_parallel<kBlock>(plan, &p);
    } else {
      walk_serial(plan, kBlock, &p);
    }
    return {};
  }
  if (n > kDenseInlineMax) {
    unary_strided_partition<K, D>(in, out, n, word);
    return {};
  }
  if (n == 0) return {};
  return unary_strided_inline<K, D>(in, out, n, word);
}

}  // namespace ew

// The kernel instance of element operation K at rank D. The parameters are read only by the
// parameterised operations; the others ignore them.
template <UnaryKernelOp K, std::size_t D>
Result<void> unary_par_kernel(const ZunaView<D>& in, const ZunaViewMut<D>& out, UnaryScalarParam param) {
  static_assert(D >= 1 && D <= 6);
  if constexpr (D == 1) {
    return ew::unary_kernel_r1<K>(in, out, param);
  } else {
    return ew::unary_kernel_nd<K, D>(in, out, param);
  }
}

}  // namespace zuna
