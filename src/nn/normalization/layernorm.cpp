#include "nn/normalization/layernorm.hpp"

#include <string>

#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/nn/normalization.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "base/diag.hpp"
#include "nn/checks.hpp"
#include "ops/norm_kernels.hpp"

namespace orlix_nn {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
namespace steps = orlix_autograd::steps;

TensorData ones_column(const OnesColumnCache& cache, std::uint64_t rows) {
  auto slot = cache.write("the ones column cache");
  if (!*slot || (*slot)->first != rows) slot->emplace(rows, TensorData::ones_2d(rows, 1));
  return (*slot)->second;
}

NormalizedRows normalize_rows(const TensorData& x, const TensorData& eps_scalar, const TensorData& ones) {
  const TensorData mean = orlix_ops::mean_axis_keepdim(x, 1);
  const TensorData centred = steps::sub(x, mean);
  TensorData std_dev = orlix_ops::mean_axis_keepdim(steps::mul(centred, centred), 1);
  orlix_ops::add_inplace(std_dev, eps_scalar);
  std_dev = steps::un(steps::UnaryOp::Sqrt, std_dev);
  TensorData inv_std = ones;
  orlix_ops::div_inplace(inv_std, std_dev);
  TensorData x_hat = steps::mul(centred, inv_std);
  return {std::move(x_hat), std::move(inv_std)};
}

TensorData affine_rows(const TensorData& x_hat, const TensorData& weight, const TensorData& bias) {
  const std::uint64_t d = x_hat.shape()[1];
  TensorData y = steps::mul(x_hat, weight.reshape(ShapeVec{1, d}));
  orlix_ops::add_inplace(y, bias.reshape(ShapeVec{1, d}));
  return y;
}

AffineRows layer_norm_values(const TensorData& x, const TensorData& eps_scalar, const OnesColumnCache& ones_cache,
                             const TensorData& weight, const TensorData& bias) {
  const ShapeVec& shape = x.shape();
  const std::uint64_t rows = shape[0], width = shape[1];
  const bool fused = orlix_ops::fused_norm_passes_enabled() && rows >= 1 && width >= 1 &&
                     x.layout.is_dense_row_major() && x.strides()[1] == 1 &&
                     dense_values(weight, width) && dense_values(bias, width);
  TensorData ones = ones_column(ones_cache, rows);
  if (fused) {
    orlix_ops::RowNormPasses p = orlix_ops::layer_norm_rows(x.as_slice(), rows, width, eps_scalar.as_slice()[0],
                                                            weight.as_slice(), bias.as_slice());
    return {std::move(p.y), TensorData(), std::move(p.mean), std::move(p.inv_std)};
  }
  NormalizedRows n = normalize_rows(x, eps_scalar, ones);
  TensorData y = affine_rows(n.x_hat, weight, bias);
  return {std::move(y), std::move(n.x_hat), TensorData(), std::move(n.inv_std)};
}

LayerNorm LayerNorm::make(std::uint64_t d, double eps) {
  return from_parameters(Var::leaf(TensorData::ones_1d(d), true), Var::leaf(TensorData::zeros_1d(d), true), eps);
}

LayerNorm LayerNorm::from_parameters(Var weight, Var bias, double eps) {
  const std::uint64_t d = extent(weight.data.shape(), 0);
  LayerNorm ln;
  ln.weight = std::move(weight);
  ln.bias = std::move(bias);
  ln.eps_scalar = TensorData::scalar(eps);
  ln.size_scalar = TensorData::scalar(static_cast<double>(d));
  ln.eps = eps;
  return ln;
}

Var LayerNorm::forward(const Var& x) const {
  const ShapeVec& shape = x.data.shape();
  orlix::check_eq(shape.size(), std::size_t{2},
                  "LayerNorm::forward expects 2D input [N, D]; for rank-N (N\xe2\x89\xa5" "3) inputs call forward_nd");
  AffineRows v = layer_norm_values(x.data, eps_scalar, ones_cache, weight.data, bias.data);
  return orlix_autograd::layernorm(x, weight, bias, std::move(v.y), std::move(v.x_hat), std::move(v.inv_std),
                                   size_scalar, std::move(v.mean));
}

Var LayerNorm::forward_nd(const Var& x) const {
  const ShapeVec& shape = x.data.shape();
  const std::size_t r = shape.size();
  if (r < 2) {
    orlix::invariant_failure("LayerNorm::forward_nd requires rank \xe2\x89\xa5 2, got rank " + std::to_string(r));
  }
  if (r == 2) return forward(x);
  std::uint64_t lead = 1;
  for (std::size_t i = 0; i + 1 < r; ++i) lead = size_product(lead, shape[i]);
  const Var folded = forward(orlix_autograd::reshape_pair(x, lead, shape[r - 1]));
  return orlix_autograd::reshape(folded, shape);
}

}  // namespace orlix_nn
