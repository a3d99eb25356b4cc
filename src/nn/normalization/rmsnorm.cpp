#include "nn/normalization/rmsnorm.hpp"

#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/nn/normalization.hpp"
#include "base/diag.hpp"

namespace orlix_nn {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
namespace steps = orlix_autograd::steps;

RMSNormCore RMSNormCore::from_weight(Var weight, double eps) {
  return RMSNormCore{std::move(weight), TensorData::scalar(eps), eps};
}

Var RMSNormCore::forward(const Var& x) const {
  const ShapeVec& shape = x.data.shape();
  orlix::check_eq(shape.size(), std::size_t{2}, "RMSNorm expects 2D input [batch_size, normalized_shape]");
  TensorData rms = orlix_ops::mean_axis_keepdim(steps::mul(x.data, x.data), 1);
  orlix_ops::add_inplace(rms, eps_scalar);
  rms = steps::un(steps::UnaryOp::Sqrt, rms);
  TensorData xn = steps::div(x.data, rms);
  TensorData y = steps::mul(xn, weight.data.reshape(ShapeVec{1, shape[1]}));
  return orlix_autograd::rmsnorm(x, weight, std::move(y), std::move(xn), std::move(rms));
}

}  // namespace orlix_nn
