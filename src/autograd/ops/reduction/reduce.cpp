#include "autograd/ops/reduction/reduce.hpp"

#include <cmath>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/reduction/detail/lanes.hpp"
#include "autograd/ops/unary.hpp"
#include "ops/backend.hpp"
#include "ops/reduce_all.hpp"

namespace orlix_autograd {

namespace {

using detail::Lanes;

// An element ties with its lane's extreme when it lies strictly within this distance of it, or equals it (an
// infinite extreme is tied by the equal infinities, whose distance is NaN).
constexpr double kTieTolerance = 1e-30;

inline bool ties(double x, double extreme) noexcept { return x == extreme || kTieTolerance - std::fabs(x - extreme) > 0.0; }

Var record_reduce(const char* name, TensorData out, const Var& input, std::optional<double> scale) {
  return orlix::record_node<ReducePayload>(name, std::move(out), {&input}, [&](const TensorData&) {
    std::optional<TensorData> s;
    if (scale) s = TensorData::scalar(*scale);
    return ReducePayload{input.data.shape(), std::move(s)};
  });
}

Var record_extreme(const char* name, TensorData out, const Var& input, std::size_t axis) {
  return orlix::record_node<AxisExtremePayload>(name, std::move(out), {&input}, [&](const TensorData& result) {
    return AxisExtremePayload{input.data, result, axis};
  });
}

}  // namespace

void ReducePayload::backward(const TensorData& grad, const BackwardContext& ctx) const {
  const TensorData g = scale ? orlix_ops::broadcast_binary(grad, *scale, orlix_ops::BinaryOp::Mul) : grad;
  ctx.add(0, detail::spread_to(g, input_shape));
}

void AxisExtremePayload::backward(const TensorData& grad, const BackwardContext& ctx) const {
  const ShapeVec& shape = saved_input.shape();
  const detail::Dense x(saved_input);
  const detail::Dense e(saved_output);
  const detail::Dense g(grad);
  const std::span<const double> xv = x.values();
  const std::span<const double> ev = e.values();
  const std::span<const double> gv = g.values();
  TensorData out = TensorData::uninit(shape);
  const std::span<double> ov = out.mut_elements();
  const Lanes lanes = Lanes::of(shape, axis);
  // Outer blocks are independent; within one, the lanes are walked together along the contiguous inner index.
  detail::for_item_ranges(lanes.outer, xv.size(), [&](std::uint64_t o0, std::uint64_t o1) {
    detail::Buffer count(lanes.inner);
    for (std::uint64_t o = o0; o < o1; ++o) {
      const double* eb = ev.data() + o * lanes.inner;
      const double* gb = gv.data() + o * lanes.inner;
      std::fill(count.begin(), count.end(), 0.0);
      for (std::uint64_t k = 0; k < lanes.extent; ++k) {
        const double* xr = xv.data() + lanes.first(o, 0) + k * lanes.inner;
        for (std::uint64_t j = 0; j < lanes.inner; ++j) count[j] += ties(xr[j], eb[j]) ? 1.0 : 0.0;
      }
      for (std::uint64_t k = 0; k < lanes.extent; ++k) {
        const std::uint64_t base = lanes.first(o, 0) + k * lanes.inner;
        for (std::uint64_t j = 0; j < lanes.inner; ++j) {
          const double m = ties(xv[base + j], eb[j]) ? 1.0 : 0.0;
          ov[base + j] = gb[j] * (m / count[j]);
        }
      }
    }
  });
  ctx.add(0, out);
}

Var sum(const Var& input) {
  const double s = orlix_ops::sum_all(input.data);
  return record_reduce("sum", TensorData::scalar(s), input, std::nullopt);
}

Var mean(const Var& input) {
  const double s = orlix_ops::sum_all(input.data);
  const double n = static_cast<double>(input.data.numel());
  return record_reduce("mean", TensorData::scalar(s / n), input, 1.0 / n);
}

Var sum_axis(const Var& input, std::size_t axis) {
  return record_reduce("sum_axis", orlix_ops::sum_axis_keepdim(input.data, axis), input, std::nullopt);
}

Var mean_axis(const Var& input, std::size_t axis) {
  TensorData out = orlix_ops::mean_axis_keepdim(input.data, axis);
  return record_reduce("mean_axis", std::move(out), input, 1.0 / static_cast<double>(input.data.shape()[axis]));
}

Var max_axis(const Var& input, std::size_t axis) {
  return record_extreme("max_axis", orlix_ops::max_axis_keepdim(input.data, axis), input, axis);
}

Var min_axis(const Var& input, std::size_t axis) {
  return record_extreme("min_axis", orlix_ops::min_axis_keepdim(input.data, axis), input, axis);
}

Var log_sum_exp(const Var& input, std::size_t axis) {
  const Var m = max_axis(input, axis);
  const Var d = sub(input, m);
  const Var e = exp(d);
  const Var s = sum_axis(e, axis);
  const Var l = log(s);
  return add(l, m);
}

}  // namespace orlix_autograd
