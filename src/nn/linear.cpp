#include "nn/linear.hpp"

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/shape/transform.hpp"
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
  std::uint64_t lead = 1;
  for (std::size_t i = 0; i + 1 < r; ++i) lead *= shape[i];
  // A rank-2 input is used as it is (no node); others are one row axis for the product.
  const Var x2 = r == 2 ? x : orlix_autograd::reshape_pair(x, lead, in_features);
  Var y = orlix_autograd::matmul(x2, orlix_autograd::transpose_2d(weight));
  if (bias) y = orlix_autograd::add(y, *bias);
  if (r == 2) return y;
  orlix::ShapeVec out_shape = shape;
  out_shape[r - 1] = weight.data.shape()[0];
  return orlix_autograd::reshape(y, std::move(out_shape));
}

}  // namespace orlix_nn
