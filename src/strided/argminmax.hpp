// zuna: index of the smallest or largest element along one axis.
//
// For a view of rank N and an axis, every lane (the elements that share all other coordinates) gets the
// position along the axis of its extreme element. The running value starts at the lane's element at position
// 0 and is replaced only by a strictly smaller (argmin) or strictly greater (argmax) element, so ties keep the
// smallest position, -0.0 equals +0.0, a NaN is never chosen later and a NaN at position 0 is never replaced.
// The result is the indices in row-major order of the remaining axes with their C-contiguous layout (rank N-1,
// offset 0; rank 0 for N = 1).
#pragma once

#include <algorithm>
#include <cstring>

#include "strided/array.hpp"
#include "strided/iter.hpp"
#include "strided/layout.hpp"
#include "strided/slice.hpp"

namespace zuna {

template <std::size_t M>
struct ArgIndices {
  Buffer<std::uint64_t> indices;
  ZunaLayout<M> layout;
};

namespace detail {

template <bool Max>
inline bool beats(double x, double running) noexcept {
  return Max ? x > running : running > x;
}

// Lane-major walk for a reduced axis of stride 1: each lane is one contiguous run scanned from position 0
// upwards (by the vector arg-run kernels, which end where the sequential strict-comparison scan ends), so
// each lane gets exactly the index of the sub-view-major walk while memory is read sequentially.
template <bool Max>
std::uint64_t arg_run(const double* x, std::uint64_t n) noexcept {
  const std::span<const double> run(x, static_cast<std::size_t>(n));
  return Max ? argmax_run(run) : argmin_run(run);
}

}  // namespace detail

template <bool Max, std::size_t N>
Result<ArgIndices<N - 1>> arg_extreme_axis(const ZunaView<N>& view, std::uint64_t axis) {
  static_assert(N >= 1 && N <= kMaxRank);
  if (axis >= N) return ZunaError::storage_error(format_reason_u("axis {} out of bounds for rank {}", {axis, N}));
  const std::uint64_t extent = view.layout.shape[axis];
  if (extent == 0) return ZunaError::storage_error(format_reason_u("axis {} has length 0", {axis}));
  auto sub = AxisSubviews<N>::make(view, static_cast<std::size_t>(axis));  // validates the view
  if (!sub) return std::move(sub).error();
  const ZunaLayout<N - 1>& lanes = sub->sub_layout();
  const std::uint64_t L = lanes.numel();  // fits: the whole layout passed the storage check

  Buffer<std::uint64_t> indices(static_cast<std::size_t>(L), 0);
  if (L != 0) {
    if (view.layout.strides[axis] == 1 && extent > 1) {
      // Lane-major: walk the lane starts (positions of sub-view 0) in row-major order.
      ElementIter<N - 1> starts(sub->at(0));
      for (std::uint64_t j = 0; j < L; ++j) {
        const double* x = starts.next();
        indices[j] = detail::arg_run<Max>(x, extent);
      }
    } else {
      Buffer<double> running = buffer_with_capacity<double>(L);
      append_row_major(sub->at(0), running);
      for (std::uint64_t k = 1; k < extent; ++k) {
        const ZunaView<N - 1> v = sub->at(k);
        auto update = [&](std::uint64_t j, double x) {
          if (detail::beats<Max>(x, running[j])) {
            running[j] = x;
            indices[j] = k;
          }
        };
        if (auto run = contiguous_slice(v)) {
          const double* x = run->data();
          for (std::uint64_t j = 0; j < L; ++j) update(j, x[j]);
        } else {
          ElementIter<N - 1> it(v);
          for (std::uint64_t j = 0; j < L; ++j) update(j, *it.next());
        }
      }
    }
  }

  auto layout = c_contiguous_layout<N - 1>(lanes.shape);
  if (!layout) return std::move(layout).error();
  if (auto r = layout->check_storage_len(L); !r) return std::move(r).error();
  return ArgIndices<N - 1>{std::move(indices), *layout};
}

template <std::size_t N>
Result<ArgIndices<N - 1>> argmin_axis(const ZunaView<N>& view, std::uint64_t axis) {
  return arg_extreme_axis<false, N>(view, axis);
}

template <std::size_t N>
Result<ArgIndices<N - 1>> argmax_axis(const ZunaView<N>& view, std::uint64_t axis) {
  return arg_extreme_axis<true, N>(view, axis);
}

}  // namespace zuna
