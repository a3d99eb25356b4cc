// clamp selects rather than computes: the forward compares each element with the bounds and fills the bound
// only where it is crossed, so an element inside the range is the input element itself (no rounding through
// arithmetic) and a NaN element, which compares false with everything, stays NaN.
#include "autograd/ops/clamp_pow.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/record.hpp"
#include "ops/shape_ops.hpp"

namespace orlix_autograd {

using namespace steps;

Var clamp(const Var& input, double min, double max) {
  const TensorData& x = input.data;
  const TensorData lo = k(min, x);
  const TensorData hi = k(max, x);
  const TensorData below = orlix_ops::broadcast_binary(x, lo, BinaryOp::Lt);
  const TensorData raised = orlix_ops::masked_fill(x, below, min);
  // Compared after raising, so with min > max the raised elements are lowered to `max` as well.
  const TensorData above = orlix_ops::broadcast_binary(raised, hi, BinaryOp::Gt);
  TensorData out = orlix_ops::masked_fill(raised, above, max);
  return orlix::record_result(std::move(out), {&input}, [&](const TensorData&, VarList inputs, Arc<GradCell> cell) {
    return Arc<ClampNode>::make(x, std::move(inputs), std::move(cell), min, max);
  });
}

void ClampNode::backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) {
  GradCell* slot = first_slot(slots);
  if (slot == nullptr) return;
  const TensorData& x = saved_input_;
  const TensorData ones = k(1.0, x);
  const TensorData lo = k(min_, x);
  // 1 where x >= min (and for NaN): the step of lo - x is 1 only strictly below the bound.
  const TensorData p = sub(ones, un(UnaryOp::Step, sub(lo, x)));
  const TensorData hi = k(max_, x);
  const TensorData q = sub(ones, un(UnaryOp::Step, sub(x, hi)));
  const TensorData m = mul(p, q);
  add_into(*slot, mul(grad, m));
}

}  // namespace orlix_autograd
