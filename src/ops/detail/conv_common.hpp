// Shared plumbing of the sliding-window and row kernels of the backend (convolution, pooling, unfold/fold,
// attention): strided views over tensor storage, argument checks with clear failure texts, and the per-index
// parallel driver.
//
// Every kernel here is a function of (context, index) that computes one unit completely and writes only that
// unit, so a call can be cut anywhere: below 4,096 indices the calling thread runs them in order, above it the
// task runtime's parallel-for hands out contiguous parts (one chunk-job instance per kernel, part 0 through the
// region runner of the same instance). The arithmetic inside an index is fixed, so serial and split calls give
// the same bits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "simd/isa.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_ops::nn_detail {

using orlix::Layout;
using orlix::TensorData;

inline constexpr std::uint64_t kIndexParallelThreshold = 4096;

// The closure handed to the parallel-for: one type per kernel, so every kernel gets its own chunk job and
// region runner and the kernel call inside them is direct.
template <auto Kernel, class Ctx>
struct IndexBody {
  const Ctx* ctx;
  void operator()(std::uint64_t i) const { Kernel(*ctx, i); }
};

// Kernel(ctx, i) for every i in [0, count): serially below the threshold, else through the parallel-for
// (inline on a worker or inside an indexed region). Failures: "palvar global executor: for_each_index_with".
template <auto Kernel, class Ctx>
void run_indexed(std::uint64_t count, const Ctx& ctx) {
  if (count == 0) return;
  if (count < kIndexParallelThreshold) {
    for (std::uint64_t i = 0; i < count; ++i) Kernel(ctx, i);
    return;
  }
  palvar::for_each_index_with(count, IndexBody<Kernel, Ctx>{&ctx});
}

// Runs a row kernel over `rows` rows of `total` elements: on the calling thread below 4,096 elements, else
// through the parallel-for, one work item per row.
template <auto Kernel, class Ctx>
void run_element_rows(std::uint64_t total, std::uint64_t rows, const Ctx& ctx) {
  if (total == 0) return;
  if (total < kIndexParallelThreshold || rows < 2) {
    for (std::uint64_t r = 0; r < rows; ++r) Kernel(ctx, r);
    return;
  }
  palvar::for_each_index_with(rows, IndexBody<Kernel, Ctx>{&ctx});
}

// A read-only strided view of rank R: element (i0, ..., iR-1) at off + sum(i_a * st[a]).
template <int R>
struct View {
  const double* data = nullptr;
  std::array<std::uint64_t, R> st{};
  std::uint64_t off = 0;
};

template <int R>
struct MutView {
  double* data = nullptr;
  std::array<std::uint64_t, R> st{};
  std::uint64_t off = 0;
};

template <int R>
View<R> view_of(const TensorData& t) {
  View<R> v;
  v.data = t.storage.as_f64().data();
  for (int a = 0; a < R; ++a) v.st[a] = t.strides()[a];
  v.off = t.offset();
  return v;
}

// The writable view of a tensor the kernel writes in place; the storage is made private first (copy-on-write),
// so no other holder of a shared buffer sees the write.
template <int R>
MutView<R> mut_view_of(TensorData& t) {
  MutView<R> v;
  v.data = t.storage.make_mut().data();
  for (int a = 0; a < R; ++a) v.st[a] = t.strides()[a];
  v.off = t.offset();
  return v;
}

// Dense row-major strides of `extents`.
template <int R>
std::array<std::uint64_t, R> dense_strides(const std::array<std::uint64_t, R>& extents) {
  std::array<std::uint64_t, R> st{};
  std::uint64_t e = 1;
  for (int a = R - 1; a >= 0; --a) {
    st[a] = e;
    e *= extents[a];
  }
  return st;
}

// A flat index over (outer, channel, positions...) with the positions row-major, split from the fastest end:
// the last D positions of `ext` into `pos`, then the channel, and what remains is the outer index (the batch,
// or the output channel of a weight).
struct FlatIndexHead {
  std::uint64_t outer = 0, channel = 0;
};

template <int D, std::size_t S>
inline FlatIndexHead split_flat_index(std::uint64_t i, const std::array<std::uint64_t, S>& ext,
                                      std::uint64_t channels, std::array<std::uint64_t, S>& pos) {
  for (int a = D - 1; a >= 0; --a) {
    pos[a] = i % ext[a];
    i /= ext[a];
  }
  return {i / channels, i % channels};
}

inline std::int64_t sgn(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// ---- multiply-add sweeps --------------------------------------------------------------------------------

// acc[i * acc_step] = acc[i * acc_step] + src[i * src_step] * w for i < n: a product rounded, then a sum
// rounded, per element, so every instruction set gives the same bits. The AVX2 member only widens the loop
// (the AVX-512 row reuses it: the sweep is bound by memory, not by the width of the vectors).
using SweepFn = void (*)(double* acc, std::uint64_t acc_step, const double* src, std::uint64_t src_step,
                         std::uint64_t n, double w);
struct SweepKernels {
  SweepFn sweep;
};
extern const SweepKernels kSweepBaseline;  // conv_common.cpp
extern const SweepKernels kSweepAvx2;      // conv_sweep_avx2.cpp
inline constexpr tavrel::IsaTable<SweepKernels> kSweep{kSweepBaseline, kSweepAvx2, kSweepAvx2};
// The member of the process's instruction set.
inline SweepFn select_sweep() { return kSweep.current().sweep; }

// Per-thread scratch of at least n elements (contents unspecified).
double* row_scratch(std::uint64_t n);

// ---- argument checks ------------------------------------------------------------------------------------

[[noreturn]] void fail(std::string message);
[[noreturn]] void divide_by_zero();
[[noreturn]] void index_out_of_bounds(std::uint64_t len, std::uint64_t index);

// The tensor has exactly `rank` axes: fewer is the runtime's index failure (the first missing axis), more is
// "<op>: <what> must have <rank> axes, got <r>".
void require_rank(std::string_view op, std::string_view what, const TensorData& t, std::size_t rank);

// Every element the layout addresses lies inside the storage: "<op>: <what> layout does not fit its storage".
void require_fits(std::string_view op, std::string_view what, const TensorData& t);

// Equality check of two extents with the check's text.
void require_eq(std::string_view text, std::uint64_t left, std::uint64_t right);

// Equality check of two shapes with the check's text (shapes in list form).
void require_shape(std::string_view text, std::span<const std::uint64_t> left, std::span<const std::uint64_t> right);

// The gradient buffers of a convolution's backward (each may be absent): the input's and the weight's shapes and
// [cout], each laid out inside its storage; checked in that order.
void require_gradient_buffers(std::string_view op, const TensorData& input, const TensorData& weight,
                              std::uint64_t cout, const TensorData* grad_input, const TensorData* grad_weight,
                              const TensorData* grad_bias);

}  // namespace orlix_ops::nn_detail
