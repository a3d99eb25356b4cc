// tavrel slice kernels: the vector loops that every contiguous slice computation of pyorlix ends in.
//
// Each operation exists in three members, one per instruction set, all generated from one template over a
// vector-traits type (detail/slice_kernels.hpp):
//   *_avx512  eight lanes (AVX-512F),   *_avx2  four lanes (AVX2 with FMA),   *_sse2  two lanes (baseline).
// The lane count fixes the summation order of `dot` and `sum` and the NaN behaviour of `max`/`min`, so those
// results may differ between members exactly as the lane trees below say; element-wise results, axpy on the
// vector part and scale are identical on every member. The kernels choose nothing: callers take the row of
// `kSliceKernels` for the process's instruction set (simd/isa.hpp), or name a member directly.
//
// Lane tree of sum and dot (W lanes, n terms): with n >= 4W four W-lane accumulators take the first 4W terms and
// every further group of 4W is added lane-wise (dot: the first group as plain products, later ones fused), then
// T = ((A0 + A1) + A2) + A3; with n < 4W T starts at +0.0 (dot: at the plain products of the first W terms when
// n >= W). The remaining whole W-blocks go into T (dot: fused), T is folded in halves (lane i + lane i + W/2,
// repeatedly), and the last n mod W terms are added one at a time (dot: rounded product, then rounded sum).
//
// Lane scheme of max (min mirrored): step(v, x) = v if v > x else x, so the new element wins ties and NaNs; the
// same grouping as the sum, the four accumulators combined as step(step(A0, A1), step(A2, A3)), lanes and tail
// visited in order into m (from -inf) replacing m only when strictly greater. The result is never NaN.
#pragma once

#include <cstddef>
#include <span>

#include "platform/expected.hpp"
#include "simd/isa.hpp"
#include "simd/status.hpp"

namespace tavrel {

using ConstSlice = std::span<const double>;
using MutSlice = std::span<double>;
using DotResult = orlix::Expected<double, SimdStatus>;

// Element-wise kernels switch to non-temporal stores from this many elements on (AVX2 and AVX-512 members).
inline constexpr std::size_t kStreamThreshold = std::size_t{1} << 20;

#define TAVREL_SLICE_MEMBERS(isa)                                                                  \
  DotResult tavrel_dot_##isa(ConstSlice a, ConstSlice b) noexcept;                                 \
  double tavrel_sum_##isa(ConstSlice x) noexcept;                                                  \
  double tavrel_max_##isa(ConstSlice x) noexcept;                                                  \
  double tavrel_min_##isa(ConstSlice x) noexcept;                                                  \
  SimdStatus tavrel_axpy_##isa(double alpha, ConstSlice x, MutSlice y) noexcept;                   \
  void tavrel_scale_##isa(MutSlice x, double alpha) noexcept;                                      \
  SimdStatus tavrel_add_##isa(ConstSlice a, ConstSlice b, MutSlice out) noexcept;                  \
  SimdStatus tavrel_sub_##isa(ConstSlice a, ConstSlice b, MutSlice out) noexcept;                  \
  SimdStatus tavrel_mul_##isa(ConstSlice a, ConstSlice b, MutSlice out) noexcept;                  \
  SimdStatus tavrel_div_##isa(ConstSlice a, ConstSlice b, MutSlice out) noexcept;                  \
  std::size_t tavrel_argmax_run_##isa(ConstSlice x) noexcept;                                      \
  std::size_t tavrel_argmin_run_##isa(ConstSlice x) noexcept;                                      \
  bool tavrel_changed_by_adding_zero_##isa(ConstSlice x) noexcept;

// changed_by_adding_zero: whether 0.0 + x[i] differs in some bit from x[i] for some i (a negative zero or a
// signalling NaN in x); the same answer on every member.
// argmax_run / argmin_run (x not empty): the position the sequential scan "best = x[0]; replace on a strictly
// greater (smaller) element" ends at: 0 when x[0] is NaN, else the first position holding the extreme of the
// non-NaN elements (-0.0 and +0.0 equal). Computed as one vector pass for the extreme and one for its first
// position; every member returns the same position.
TAVREL_SLICE_MEMBERS(avx512)
TAVREL_SLICE_MEMBERS(avx2)
TAVREL_SLICE_MEMBERS(sse2)
#undef TAVREL_SLICE_MEMBERS

// One row per instruction set: the SSE2 members on the baseline, each row defined with its members.
struct SliceKernels {
  DotResult (*dot)(ConstSlice a, ConstSlice b) noexcept;
  double (*sum)(ConstSlice x) noexcept;
  double (*max)(ConstSlice x) noexcept;
  double (*min)(ConstSlice x) noexcept;
  SimdStatus (*axpy)(double alpha, ConstSlice x, MutSlice y) noexcept;
  void (*scale)(MutSlice x, double alpha) noexcept;
  SimdStatus (*add)(ConstSlice a, ConstSlice b, MutSlice out) noexcept;
  SimdStatus (*sub)(ConstSlice a, ConstSlice b, MutSlice out) noexcept;
  SimdStatus (*mul)(ConstSlice a, ConstSlice b, MutSlice out) noexcept;
  SimdStatus (*div)(ConstSlice a, ConstSlice b, MutSlice out) noexcept;
  std::size_t (*argmax_run)(ConstSlice x) noexcept;
  std::size_t (*argmin_run)(ConstSlice x) noexcept;
  bool (*changed_by_adding_zero)(ConstSlice x) noexcept;
  unsigned lanes;
};
extern const SliceKernels kSliceKernelsSse2;    // slice_sse2.cpp
extern const SliceKernels kSliceKernelsAvx2;    // slice_avx2.cpp
extern const SliceKernels kSliceKernelsAvx512;  // slice_avx512.cpp
inline constexpr IsaTable<SliceKernels> kSliceKernels{kSliceKernelsSse2, kSliceKernelsAvx2, kSliceKernelsAvx512};

// The members the process runs now.
inline const SliceKernels& slice_kernels() noexcept { return kSliceKernels.current(); }

}  // namespace tavrel
