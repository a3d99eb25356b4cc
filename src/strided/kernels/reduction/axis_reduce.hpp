// Axis reductions: sum, mean, max and min along one axis of a rank-1..6 strided array into an output of the
// same rank whose extent along that axis is 1.
//
// Each output element reduces one lane (the elements that share all other indices). A lane along a stride-1
// axis is one call of the chosen slice member (its order of addition and NaN rule); any other lane is folded
// sequentially from its first element: Sum/Mean r + x, Max keeps x only when x > r, Min only when x < r.
// Outputs are numbered in row-major order; from 32,768 outputs on (and with an alias-free output) they are
// computed in chunks of 512 over the executor, with the same bits as the serial loop; so are fewer outputs (two
// or more) whose lanes hold 2^20 elements or more in all, in chunks small enough to give every worker a share
// (at most four parts when the lanes are folded as bands of neighbours, a pass bound by memory).
#pragma once

#include <array>
#include <cstdint>

#include "strided/layout.hpp"

namespace zuna {

enum class ReduceOp : std::uint8_t { Sum = 0, Mean = 1, Max = 2, Min = 3 };

inline constexpr std::uint64_t kReduceChunk = 512;
inline constexpr std::uint64_t kReduceParallelOutputs = 32'768;
inline constexpr std::uint64_t kReduceParallelWork = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kReduceBandParts = 4;

template <std::size_t D>
struct ReduceChunkContext {
  std::array<std::uint64_t, D> out_shape{};
  std::uint64_t axis = 0;
  std::uint64_t n = 0;
  ZunaLayout<D> in_layout;
  ZunaLayout<D> out_layout;
  double* out = nullptr;
  const double* in = nullptr;
};

template <std::size_t D>
struct ReduceChunkedRange {
  ReduceChunkContext<D> ctx;
  std::uint64_t chunk_len = kReduceChunk;
  std::uint64_t total = 0;
};

// The axis kernel of one operation and rank.
template <ReduceOp Op, std::size_t D>
Result<void> reduce_axis_kernel(const ZunaView<D>& input, std::uint64_t axis, const ZunaViewMut<D>& output);

// Outputs [chunk * 512, min(total, chunk * 512 + 512)).
template <ReduceOp Op, std::size_t D>
void reduce_chunk_kernel(const ReduceChunkedRange<D>& range, std::uint64_t chunk);

// Run-time dispatch over the operation and the rank of the views (the instances above).
Result<void> reduce_axis(ReduceOp op, std::size_t rank, const double* in, std::uint64_t in_len,
                         const std::uint64_t* in_shape, const std::int64_t* in_strides, std::uint64_t in_offset,
                         std::uint64_t axis, double* out, std::uint64_t out_len, const std::uint64_t* out_shape,
                         const std::int64_t* out_strides, std::uint64_t out_offset);

}  // namespace zuna
