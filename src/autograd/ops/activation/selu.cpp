// selu: scale x x where x > 0, scale x alpha x expm1(x) elsewhere.
//
// Both branches are computed over the whole tensor and the backend's selection then takes, per element, the
// branch the condition names. The selection copies the chosen element and never multiplies the other one by 0,
// so the exponential branch overflowing to infinity above x of about 709 (where it is not chosen) cannot turn
// the result or the derivative into NaN.
#include "autograd/ops/detail/selu.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/unary.hpp"
#include "ops/shape_ops.hpp"

namespace orlix_autograd {

using namespace steps;

namespace detail {

TensorData selu_derivative(const TensorData& x) {
  const TensorData r = un(UnaryOp::Relu, x);
  const TensorData on_true = k(kSeluScale, x);
  const TensorData on_false = mul(un(UnaryOp::Exp, x), k(kSeluScaleAlpha, x));
  return orlix_ops::where_cond(r, on_true, on_false);
}

}  // namespace detail

Var selu(const Var& input) {
  const TensorData& x = input.data;
  const TensorData r = un(UnaryOp::Relu, x);
  const TensorData s = k(detail::kSeluScale, x);
  const TensorData sa = k(detail::kSeluScaleAlpha, x);
  const TensorData t = mul(x, s);
  const TensorData u = un(UnaryOp::Expm1, x);
  const TensorData f = mul(u, sa);
  return record_unary(UnaryKind::selu, input, orlix_ops::where_cond(r, t, f));
}

}  // namespace orlix_autograd
