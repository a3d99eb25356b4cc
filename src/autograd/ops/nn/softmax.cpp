#include "autograd/ops/nn/softmax.hpp"

#include <string>

#include "autograd/node_kit.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "base/failure.hpp"

namespace orlix_autograd {

namespace {

using namespace steps;
using orlix::BackwardContext;
using orlix_ops::max_axis_keepdim;
using orlix_ops::sum_axis_keepdim;

struct SoftmaxPayload {
  TensorData output;
  std::uint64_t axis;
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    if (GradCell* slot = ctx.slot(0)) softmax_backward(grad, output, axis, *slot);
  }
};

struct LogSoftmaxPayload {
  TensorData probabilities;
  std::uint64_t axis;
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    if (!ctx.wants(0)) return;
    const TensorData s = sum_axis_keepdim(grad, axis);
    const TensorData t = mul(probabilities, s);
    ctx.add(0, sub(grad, t));
  }
};

}  // namespace

void softmax_backward(const TensorData& grad, const TensorData& output, std::uint64_t axis, GradCell& slot) {
  const TensorData s = sum_axis_keepdim(mul(grad, output), axis);
  TensorData t = sub(grad, s);
  orlix_ops::mul_inplace(t, output);
  slot.accumulate(t);
}

Var softmax(const Var& input, std::int64_t dim) {
  const std::size_t rank = input.data.rank();
  const std::int64_t d = dim < 0 ? dim + static_cast<std::int64_t>(rank) : dim;
  if (d < 0 || static_cast<std::uint64_t>(d) >= rank)
    orlix::invariant_failure("softmax dim " + std::to_string(dim) + " out of bounds for ndim=" + std::to_string(rank));
  const std::uint64_t axis = static_cast<std::uint64_t>(d);
  const TensorData& x = input.data;
  const TensorData e = un(UnaryOp::Exp, sub(x, max_axis_keepdim(x, axis)));
  TensorData y = div(e, sum_axis_keepdim(e, axis));
  return orlix::record_node<SoftmaxPayload>("softmax", std::move(y), {&input},
                                            [&](const TensorData& out) { return SoftmaxPayload{out, axis}; });
}

Var log_softmax(const Var& input, std::uint64_t axis) {
  const std::size_t rank = input.data.rank();
  if (axis >= rank)
    orlix::invariant_failure("log_softmax: axis " + std::to_string(axis) + " out of bounds for ndim " +
                             std::to_string(rank));
  const TensorData& x = input.data;
  const TensorData z = sub(x, max_axis_keepdim(x, axis));
  const TensorData l = un(UnaryOp::Log, sum_axis_keepdim(un(UnaryOp::Exp, z), axis));
  TensorData y = sub(z, l);
  return orlix::record_node<LogSoftmaxPayload>("log_softmax", std::move(y), {&input}, [&](const TensorData& out) {
    return LogSoftmaxPayload{un(UnaryOp::Exp, out), axis};
  });
}

Var masked_softmax(const Var& input, TensorData output, std::uint64_t axis, std::string_view node_name) {
  return orlix::record_node<SoftmaxPayload>(node_name, std::move(output), {&input},
                                            [&](const TensorData& out) { return SoftmaxPayload{out, axis}; });
}

}  // namespace orlix_autograd
