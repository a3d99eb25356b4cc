#include "nn/linear.hpp"

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/unary.hpp"
#include "base/failure.hpp"
#include "nn/checks.hpp"

namespace orlix_nn {

using orlix::TensorData;
using orlix::Var;

Linear Linear::make(std::uint64_t in_features, std::uint64_t out_features, bool bias) {
  Linear layer;
  layer.weight = Var::leaf(TensorData::ones_2d(out_features, in_features), true);
  if (bias) layer.bias = Var::leaf(TensorData::zeros_1d(out_features), true);
  return layer;
}

Var Linear::forward(const Var& x) const {
  const orlix::ShapeVec& shape = x.data.shape();
  const std::size_t r = shape.size();
  if (r < 2) orlix::invariant_failure("Linear input must have rank >= 2, got shape " + orlix::diag_string(shape));
  const std::uint64_t in_features = extent(weight.data.shape(), 1);
  orlix::check_eq(shape[r - 1], in_features, "Linear input last dimension must equal in_features");
  Var y = orlix_autograd::matmul(x, orlix_autograd::transpose_2d(weight));
  if (bias) y = orlix_autograd::add(y, *bias);
  return y;
}

}  // namespace orlix_nn
