#include "autograd/ops/nn/pool.hpp"

#include <string>

#include "autograd/node_kit.hpp"
#include "base/failure.hpp"

namespace orlix_autograd {

namespace {

using orlix::BackwardContext;

constexpr std::string_view kAvgNames[] = {"avg_pool1d", "avg_pool2d", "avg_pool3d"};
constexpr std::string_view kMaxNames[] = {"max_pool1d", "max_pool2d", "max_pool3d"};

// The leading axes a backward reads must exist.
void require_axes(const orlix::ShapeVec& shape, std::size_t count) {
  if (shape.size() < count)
    orlix::invariant_failure("index out of bounds: the len is " + std::to_string(shape.size()) +
                             " but the index is " + std::to_string(shape.size()));
}

// The one-axis backward, serial over output elements in row-major order. Average: each window's gradient over
// its in-bounds taps; max: to the first in-bounds maximum (strictly greater replaces, so a NaN scanned first
// stays the maximum). `input` is the saved input (max only).
template <bool Max>
TensorData pool1d_backward(const orlix::ShapeVec& input_shape, const TensorData* input, const TensorData& grad,
                           const PoolParams& p) {
  const std::uint64_t n = input_shape[0], c = input_shape[1], len = input_shape[2];
  if (grad.shape()[0] != n || grad.shape()[1] != c)
    orlix::invariant_failure(std::string(Max ? "max_pool1d" : "avg_pool1d") +
                             " backward: the output gradient's batch and channel extents must equal the input's");
  const std::uint64_t len_out = grad.shape()[2];
  TensorData z = TensorData::zeros(input_shape);
  std::span<double> zv = z.mut_elements();
  const TensorData g = grad.contiguous();
  const std::span<const double> gv = g.as_slice();
  TensorData x;
  std::span<const double> xv;
  if constexpr (Max) {
    x = input->contiguous();
    xv = x.as_slice();
  }
  const auto in_bounds = [&](std::int64_t q) { return q >= 0 && q < static_cast<std::int64_t>(len); };
  for (std::uint64_t line = 0; line < n * c; ++line) {
    const std::uint64_t zbase = line * len;
    for (std::uint64_t o = 0; o < len_out; ++o) {
      const std::int64_t start = static_cast<std::int64_t>(o * p.stride) - static_cast<std::int64_t>(p.padding);
      const double go = gv[line * len_out + o];
      if constexpr (Max) {
        bool found = false;
        double m = 0.0;
        std::uint64_t at = 0;
        for (std::uint64_t t = 0; t < p.kernel; ++t) {
          const std::int64_t q = start + static_cast<std::int64_t>(t * p.dilation);
          if (!in_bounds(q)) continue;
          const double v = xv[zbase + static_cast<std::uint64_t>(q)];
          if (!found || v > m) {
            found = true;
            m = v;
            at = static_cast<std::uint64_t>(q);
          }
        }
        if (found) zv[zbase + at] += go;
      } else {
        std::uint64_t count = 0;
        for (std::uint64_t t = 0; t < p.kernel; ++t)
          if (in_bounds(start + static_cast<std::int64_t>(t * p.dilation))) ++count;
        if (count == 0) continue;
        const double v = go / static_cast<double>(count);
        for (std::uint64_t t = 0; t < p.kernel; ++t) {
          const std::int64_t q = start + static_cast<std::int64_t>(t * p.dilation);
          if (in_bounds(q)) zv[zbase + static_cast<std::uint64_t>(q)] += v;
        }
      }
    }
  }
  return z;
}

template <int S>
struct AvgPoolPayload {
  orlix::ShapeVec input_shape;
  PoolParams p;
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    if (!ctx.wants(0)) return;
    require_axes(input_shape, S + 2);
    require_axes(grad.shape(), S + 2);
    TensorData z;
    if constexpr (S == 1) {
      z = pool1d_backward<false>(input_shape, nullptr, grad, p);
    } else if constexpr (S == 2) {
      z = orlix_ops::avg_pool2d_input_grad(input_shape, grad, p);
    } else {
      z = TensorData::zeros(input_shape);
      orlix_ops::avg_pool3d_backward(grad, p, z);
    }
    orlix::accumulate_formed(ctx.slot(0), std::move(z));
  }
};

template <int S>
struct MaxPoolPayload {
  TensorData input;
  PoolParams p;
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    if (!ctx.wants(0)) return;
    require_axes(input.shape(), S + 2);
    require_axes(grad.shape(), S + 2);
    TensorData z;
    if constexpr (S == 1) {
      z = pool1d_backward<true>(input.shape(), &input, grad, p);
    } else if constexpr (S == 2) {
      z = orlix_ops::max_pool2d_input_grad(input, grad, p);
    } else {
      z = TensorData::zeros(input.shape());
      orlix_ops::max_pool3d_backward(input, grad, p, z);
    }
    orlix::accumulate_formed(ctx.slot(0), std::move(z));
  }
};

template <int S, bool Max>
TensorData pool_forward(const TensorData& x, const PoolParams& p) {
  if constexpr (S == 1) return Max ? orlix_ops::max_pool1d(x, p) : orlix_ops::avg_pool1d(x, p);
  if constexpr (S == 2) return Max ? orlix_ops::max_pool2d(x, p) : orlix_ops::avg_pool2d(x, p);
  if constexpr (S == 3) return Max ? orlix_ops::max_pool3d(x, p) : orlix_ops::avg_pool3d(x, p);
}

}  // namespace

template <int S>
Var avg_pool(const Var& input, const PoolParams& p) {
  return orlix::record_node<AvgPoolPayload<S>>(kAvgNames[S - 1], pool_forward<S, false>(input.data, p), {&input},
                                               [&](const TensorData&) {
                                                 return AvgPoolPayload<S>{input.data.shape(), p};
                                               });
}

template <int S>
Var max_pool(const Var& input, const PoolParams& p) {
  return orlix::record_node<MaxPoolPayload<S>>(kMaxNames[S - 1], pool_forward<S, true>(input.data, p), {&input},
                                               [&](const TensorData&) { return MaxPoolPayload<S>{input.data, p}; });
}

template Var avg_pool<1>(const Var&, const PoolParams&);
template Var avg_pool<2>(const Var&, const PoolParams&);
template Var avg_pool<3>(const Var&, const PoolParams&);
template Var max_pool<1>(const Var&, const PoolParams&);
template Var max_pool<2>(const Var&, const PoolParams&);
template Var max_pool<3>(const Var&, const PoolParams&);

}  // namespace orlix_autograd
