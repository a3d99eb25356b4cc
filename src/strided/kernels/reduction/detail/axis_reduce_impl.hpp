// Generic body of the axis reductions, instantiated per operation and rank in reduce_r*.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <string>

#include "base/failure.hpp"
#include "strided/kernels/matrix/detail/parallel.hpp"
#include "strided/kernels/reduction/axis_reduce.hpp"
#include "strided/kernels/reduction/detail/lane_fold.hpp"
#include "strided/slice.hpp"

namespace zuna::detail {

using u64 = std::uint64_t;
using i64 = std::int64_t;

template <ReduceOp Op>
constexpr LaneFold lane_fold_of() {
  if constexpr (Op == ReduceOp::Max) return LaneFold::Max;
  else if constexpr (Op == ReduceOp::Min) return LaneFold::Min;
  else return LaneFold::Sum;
}

// One lane: n elements from `p`, `s` apart (n >= 1).
template <ReduceOp Op>
inline double reduce_lane(const double* in, i64 p, i64 s, u64 n) {
  if (s == 1) {
    if constexpr (Op == ReduceOp::Max) return zuna::max_slice({in + p, n});
    else if constexpr (Op == ReduceOp::Min) return zuna::min_slice({in + p, n});
    else return zuna::sum_slice({in + p, n});
  }
  double r = in[p];
  for (u64 k = 1; k < n; ++k) {
    p += s;
    const double x = in[p];
    if constexpr (Op == ReduceOp::Max) {
      if (x > r) r = x;
    } else if constexpr (Op == ReduceOp::Min) {
      if (x < r) r = x;
    } else {
      r = r + x;
    }
  }
  return r;
}

template <ReduceOp Op>
inline double finish(double r, u64 n) {
  if constexpr (Op == ReduceOp::Mean) return r / static_cast<double>(n);
  else return r;
}

// Outputs [j0, j1) of the linear output order. Offsets come from the layouts once per run of outputs along the
// last axis and then advance by the strides; `on_error` receives an offset failure (true: output offset).
template <ReduceOp Op, std::size_t D, class OnError>
bool reduce_outputs(const ReduceChunkContext<D>& c, u64 j0, u64 j1, OnError on_error) {
  if (j0 >= j1) return true;
  std::array<u64, D> idx{};
  {
    u64 rem = j0;
    for (std::size_t d = D; d-- > 0;) {
      idx[d] = rem % c.out_shape[d];
      rem /= c.out_shape[d];
    }
  }
  const u64 n = c.n;
  const i64 in_axis_stride = c.in_layout.strides[c.axis];
  const i64 in_last = c.in_layout.strides[D - 1];
  const i64 out_last = c.out_layout.strides[D - 1];
  const bool block = D >= 2 && c.axis != D - 1 && in_last == 1 && n >= 1;
  double acc[kLaneBlock];
  u64 j = j0;
  while (j < j1) {
    const u64 seg = std::min(c.out_shape[D - 1] - idx[D - 1], j1 - j);
    auto oo = c.out_layout.physical_offset(idx);
    if (!oo) return on_error(true, std::move(oo).error());
    i64 out_pos = *oo;
    if (Op == ReduceOp::Sum && n == 0) {
      for (u64 t = 0; t < seg; ++t, out_pos += out_last) c.out[out_pos] = 0.0;
    } else {
      auto io = c.in_layout.physical_offset(idx);
      if (!io) return on_error(false, std::move(io).error());
      i64 in_pos = *io;
      if (block && seg >= 2) {
        for (u64 t0 = 0; t0 < seg; t0 += kLaneBlock) {
          const u64 w = std::min(kLaneBlock, seg - t0);
          kLaneFold.current().fold(lane_fold_of<Op>(), c.in + in_pos + static_cast<i64>(t0), in_axis_stride, n, w,
                                   acc);
          for (u64 t = 0; t < w; ++t, out_pos += out_last) c.out[out_pos] = finish<Op>(acc[t], n);
        }
      } else {
        for (u64 t = 0; t < seg; ++t, out_pos += out_last, in_pos += in_last) {
          c.out[out_pos] = finish<Op>(reduce_lane<Op>(c.in, in_pos, in_axis_stride, n), n);
        }
      }
    }
    j += seg;
    // Advance the multi-index by `seg` along the last axis, carrying into the earlier ones.
    idx[D - 1] += seg;
    for (std::size_t d = D - 1; d > 0 && idx[d] >= c.out_shape[d]; --d) {
      idx[d] = 0;
      ++idx[d - 1];
    }
  }
  return true;
}

// The offset failure handler of runs over layouts that were validated before the work was handed out.
[[noreturn]] inline bool validated_layout_fault(bool output, ZunaError) {
  orlix::invariant_failure(output ? "validated output layout must map every logical index"
                                  : "validated input layout must map every logical index");
}

template <ReduceOp Op, std::size_t D>
void chunk_kernel(const ReduceChunkedRange<D>& range, u64 chunk) {
  const u64 start = chunk * range.chunk_len;
  const u64 end = std::min(range.total, start + range.chunk_len);
  if (start >= end) return;
  reduce_outputs<Op, D>(range.ctx, start, end, validated_layout_fault);
}

template <ReduceOp Op, std::size_t D>
Result<void> axis_kernel(const ZunaView<D>& input, u64 axis, const ZunaViewMut<D>& output) {
  if (axis >= D) return ZunaError::storage_error(format_reason_u("axis {} out of bounds for rank {}", {axis, D}));
  std::array<u64, D> expected = input.layout.shape;
  expected[axis] = 1;
  if (expected != output.layout.shape) {
    return ZunaError::shape_mismatch(Sizes(expected.begin(), expected.end()), output.layout.shape_vec());
  }
  if (auto r = input.layout.check_storage_len(input.len); !r) return r;
  if (auto r = output.layout.check_storage_len(output.len); !r) return r;
  const u64 n = input.layout.shape[axis];
  if (n == 0 && Op != ReduceOp::Sum) {
    return ZunaError::storage_error(format_reason_u("axis {} has zero length for non-empty reduction", {axis}));
  }
  for (u64 e : output.layout.shape)
    if (e == 0) return {};
  auto count_r = shape_product(output.layout.shape);
  if (!count_r) return std::move(count_r).error();
  const u64 count = *count_r;

  ReduceChunkContext<D> ctx;
  ctx.out_shape = output.layout.shape;
  ctx.axis = axis;
  ctx.n = n;
  ctx.in_layout = input.layout;
  ctx.out_layout = output.layout;
  ctx.out = output.data;
  ctx.in = input.data;

  // Many outputs, or fewer outputs over long lanes (the input fits its storage, so count * n does not wrap).
  const bool many_outputs = count >= kReduceParallelOutputs;
  const bool long_lanes = count >= 2 && count * n >= kReduceParallelWork;
  if (D >= 2 && (many_outputs || long_lanes) && !has_zero_stride_alias(output.layout)) {
    // Chunks of 512 outputs, or smaller ones when there are few, so that every worker gets a share. Few outputs
    // folded as bands of neighbouring lanes (rows streamed once, the reduced axis not the last) are bound by
    // memory, which a few parts already saturate: they go to at most kReduceBandParts parts, since more parts
    // only add ones that a busy machine starts late.
    u64 chunk = many_outputs ? kReduceChunk : std::clamp<u64>((count + 63) / 64, 1, kReduceChunk);
    const bool bands = axis != D - 1 && input.layout.strides[D - 1] == 1;
    if (!many_outputs && bands) chunk = std::max(chunk, (count + kReduceBandParts - 1) / kReduceBandParts);
    ReduceChunkedRange<D> range{ctx, chunk, count};
    const u64 chunks = (count + chunk - 1) / chunk;
    for_each_item_range(chunks, [&](u64 first, u64 end) {
      // A part's chunks are consecutive outputs: one pass over them is the same as chunk after chunk.
      reduce_outputs<Op, D>(range.ctx, first * chunk, std::min(count, end * chunk), validated_layout_fault);
    });
    return {};
  }
  std::optional<ZunaError> err;
  reduce_outputs<Op, D>(ctx, 0, count, [&](bool, ZunaError e) {
    err = std::move(e);
    return false;
  });
  if (err) return std::move(*err);
  return {};
}

}  // namespace zuna::detail

namespace zuna {

template <ReduceOp Op, std::size_t D>
Result<void> reduce_axis_kernel(const ZunaView<D>& input, std::uint64_t axis, const ZunaViewMut<D>& output) {
  return detail::axis_kernel<Op, D>(input, axis, output);
}

template <ReduceOp Op, std::size_t D>
void reduce_chunk_kernel(const ReduceChunkedRange<D>& range, std::uint64_t chunk) {
  detail::chunk_kernel<Op, D>(range, chunk);
}

}  // namespace zuna

#define ZUNA_REDUCE_INSTANCES(D)                                                                               \
  template Result<void> reduce_axis_kernel<ReduceOp::Sum, D>(const ZunaView<D>&, std::uint64_t,                \
                                                             const ZunaViewMut<D>&);                           \
  template Result<void> reduce_axis_kernel<ReduceOp::Mean, D>(const ZunaView<D>&, std::uint64_t,               \
                                                              const ZunaViewMut<D>&);                          \
  template Result<void> reduce_axis_kernel<ReduceOp::Max, D>(const ZunaView<D>&, std::uint64_t,                \
                                                             const ZunaViewMut<D>&);                           \
  template Result<void> reduce_axis_kernel<ReduceOp::Min, D>(const ZunaView<D>&, std::uint64_t,                \
                                                             const ZunaViewMut<D>&);                           \
  template void reduce_chunk_kernel<ReduceOp::Sum, D>(const ReduceChunkedRange<D>&, std::uint64_t);            \
  template void reduce_chunk_kernel<ReduceOp::Mean, D>(const ReduceChunkedRange<D>&, std::uint64_t);           \
  template void reduce_chunk_kernel<ReduceOp::Max, D>(const ReduceChunkedRange<D>&, std::uint64_t);            \
  template void reduce_chunk_kernel<ReduceOp::Min, D>(const ReduceChunkedRange<D>&, std::uint64_t);
