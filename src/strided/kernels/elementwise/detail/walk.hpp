// The merged walk of the strided element-wise kernels.
//
// A strided call of rank D is first brought to the fewest axes that describe the same elements: axes of extent
// 1 are dropped, the axes are ordered by the output's strides (largest first), and neighbouring axes that every
// operand steps through evenly (the outer stride is the inner stride times the inner extent, stride-0 axes
// included) are merged into one. A dense tensor of any rank becomes one run, a broadcast bias over [N, C, H, W]
// becomes [N, C, H * W] with a stride-0 run, a slice that keeps 8 of every 9 elements becomes rows of 8.
// When an input steps through the inner axis with a stride other than 0 or 1 but has stride 1 along another
// axis (a permuted view), that axis is put next to the inner one, so that blocks of rows can be turned over
// in registers (detail/blocks.hpp).
//
// The walk hands the call to a block function as blocks: consecutive rows of the last merged axis that share
// their other indices, and where whole planes of the last two axes are covered, consecutive planes. Every element is still computed by the operation's one element formula, so the
// bits do not depend on the merging, the order or the split. The order does matter when an output overlaps an
// input partially, or overlaps itself: `plan_walk` refuses those layouts (the callers keep their row-major
// walks for them). An input whose layout is the output's own (an in-place update) is accepted.
//
// Work items: a whole row of the merged shape, or in a parallel walk whose rows are long, a segment of a row
// (`kDenseChunk` elements), so that a single merged run still spreads over the workers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "strided/kernels/elementwise/detail/common.hpp"
#include "strided/kernels/elementwise/detail/parallel.hpp"
#include "strided/layout.hpp"

namespace zuna::ew {

inline constexpr std::size_t kWalkInputsMax = 3;

// `planes` x `rows` x `cols` elements: element (q, r, c) of the output is out[q * out_ps + r * out_rs + c * out_cs],
// of input k in[k][q * in_ps[k] + r * in_rs[k] + c * in_cs[k]].
struct WalkBlock {
  double* out;
  std::int64_t out_ps;
  std::int64_t out_rs;
  std::int64_t out_cs;
  std::array<const double*, kWalkInputsMax> in;
  std::array<std::int64_t, kWalkInputsMax> in_ps;
  std::array<std::int64_t, kWalkInputsMax> in_rs;
  std::array<std::int64_t, kWalkInputsMax> in_cs;
  std::uint64_t planes;
  std::uint64_t rows;
  std::uint64_t cols;
};

// Computes one block; `ctx` is the kernel's own (parameters, options). Block functions cannot fail.
using WalkBlockFn = void (*)(const void* ctx, const WalkBlock& block) noexcept;

// An operand as the kernels hold it: its buffer, and a layout of the call's rank over the call's shape (inputs
// already broadcast). The layout has been validated against the buffer.
struct WalkOperand {
  const double* data;
  const std::int64_t* strides;
  std::uint64_t offset;
};

struct WalkPlan {
  std::size_t rank = 0;  // merged axes, 1 or more
  std::size_t inputs = 0;
  std::array<std::uint64_t, kMaxRank> shape{};
  std::array<std::int64_t, kMaxRank> out_strides{};
  std::array<std::array<std::int64_t, kMaxRank>, kWalkInputsMax> in_strides{};
  double* out = nullptr;                           // at the output's offset
  std::array<const double*, kWalkInputsMax> in{};  // at each input's offset
  std::uint64_t rows = 0;                          // elements / cols
  std::uint64_t cols = 0;                          // extent of the last merged axis
  std::uint64_t seg = 0;                           // columns per work item
};

// Plans the walk of `inputs` into the output over `shape` (D = shape.size() axes, at least one element, no
// zero-stride alias in the output). False when the order of the walk could change a result: the output
// reaches an element twice, or an input overlaps the output without being laid out as the output itself.
bool plan_walk(std::span<const std::uint64_t> shape, double* out_data, const std::int64_t* out_strides,
               std::uint64_t out_offset, std::span<const WalkOperand> inputs, WalkPlan& plan) noexcept;

// Work items [first, end) of the plan, as blocks to `fn`.
void walk_items(const WalkPlan& plan, WalkBlockFn fn, const void* ctx, std::uint64_t first, std::uint64_t end) noexcept;

// The whole plan on the calling thread.
inline void walk_serial(const WalkPlan& plan, WalkBlockFn fn, const void* ctx) noexcept {
  walk_items(plan, fn, ctx, 0, plan.rows);
}

// The items and the items per chunk of a parallel walk (rows of about 4,096 elements per chunk, or one
// segment of a long row per chunk); sets the plan's segment length.
struct WalkSplit {
  std::uint64_t items;
  std::uint64_t per_chunk;
};
WalkSplit split_walk(WalkPlan& plan) noexcept;

// The plan over the task runtime's workers, in chunks of about 4,096 elements (the calling thread takes the first
// part; a call on a worker or inside an indexed region runs inline). `Fn` is the kernel's block function, so
// each kernel has its own chunk job.
template <WalkBlockFn Fn>
void walk_parallel(WalkPlan& plan, const void* ctx) {
  const WalkSplit s = split_walk(plan);
  const WalkPlan& p = plan;
  run_parallel_chunks(ceil_div(s.items, s.per_chunk), [&p, ctx, s](std::uint64_t i) noexcept {
    const std::uint64_t first = i * s.per_chunk;
    const std::uint64_t end = first + s.per_chunk < s.items ? first + s.per_chunk : s.items;
    walk_items(p, Fn, ctx, first, end);
  });
}

}  // namespace zuna::ew
