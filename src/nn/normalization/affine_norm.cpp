#include "nn/normalization/affine_norm.hpp"

#include "autograd/ops/nn/normalization.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "nn/checks.hpp"
#include "ops/norm_kernels.hpp"

namespace orlix_nn {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;

void RowLayerNorm::ensure(std::optional<RowLayerNorm>& slot, std::uint64_t width, double eps) {
  if (slot && slot->width == width) return;
  slot.reset();
  slot.emplace();
  slot->unit_weight = Var(TensorData::ones_1d(width));
  slot->zero_bias = Var(TensorData::zeros_1d(width));
  slot->eps_scalar = TensorData::scalar(eps);
  slot->width_scalar = TensorData::scalar(static_cast<double>(width));
  slot->width = width;
}

AffineNormCore AffineNormCore::make(std::uint64_t num_features, double eps) {
  return with_parameters(Var::leaf(TensorData::ones_1d(num_features), true),
                         Var::leaf(TensorData::zeros_1d(num_features), true), num_features, eps);
}

AffineNormCore AffineNormCore::with_parameters(Var weight, Var bias, std::uint64_t num_features, double eps) {
  AffineNormCore core;
  core.weight = std::move(weight);
  core.bias = std::move(bias);
  core.num_features = num_features;
  core.eps = eps;
  return core;
}

Var AffineNormCore::normalize_folded(const Var& x, std::uint64_t rows, std::uint64_t width) const {
  const ShapeVec shape = x.data.shape();
  // The whole chain (rows, unit affine, per-channel affine) can be one pass per row with the same steps; it needs a
  // dense input of rows · width values and parameters of C values, each row holding whole channels of one sample.
  std::uint64_t groups = 0, positions = 0;
  if (orlix_ops::fused_norm_passes_enabled() && rows >= 1 && width >= 1 && shape.size() >= 2 &&
      x.data.layout.is_dense_row_major() && x.data.numel() == rows * width) {
    const std::uint64_t n = shape[0], c = shape[1];
    const std::uint64_t g = n == 0 ? 0 : rows / n;
    const std::uint64_t per_group = g == 0 ? 0 : c / g;
    if (g != 0 && rows % n == 0 && per_group != 0 && c % g == 0 && width % per_group == 0 &&
        dense_values(weight.data, c) && dense_values(bias.data, c)) {
      groups = g;
      positions = width / per_group;
    }
  }
  auto slot = row_layer_norm.write("the row normaliser of AffineNormCore");
  RowLayerNorm::ensure(*slot, width, eps);
  const RowLayerNorm& c = **slot;
  const double eps_value = c.eps_scalar.as_slice()[0];
  // Without recording, only the result.
  if (groups != 0 && !orlix::should_record({&x, &weight, &bias})) {
    TensorData y = orlix_ops::group_affine_rows(x.data.as_slice(), rows, width, eps_value, groups, positions,
                                                weight.data.as_slice(), bias.data.as_slice());
    return Var(y.reshape(shape));
  }
  const Var x2 = orlix_autograd::reshape_folded(x, ShapeVec{rows, width});
  // The affine shape [1, C, 1, ...] of x's rank.
  ShapeVec affine(shape.size(), 1);
  affine[1] = extent(shape, 1);
  const Var scale = orlix_autograd::reshape_slice(weight, affine.span());
  const Var shift = orlix_autograd::reshape_slice(bias, affine.span());
  if (groups != 0) {
    // Recorded: every intermediate value in the one pass, handed to the nodes.
    orlix_ops::GroupRowPasses p =
        orlix_ops::group_affine_rows_recorded(x2.data.as_slice(), rows, width, eps_value, groups, positions,
                                              weight.data.as_slice(), bias.data.as_slice());
    return orlix_autograd::group_norm_chain(x2, c.unit_weight, c.zero_bias, c.width_scalar, shape, scale, shift,
                                            std::move(p), groups);
  }
  AffineRows v = layer_norm_values(x2.data, c.eps_scalar, c.row_ones_cache, c.unit_weight.data, c.zero_bias.data);
  const Var normalized = orlix_autograd::layernorm(x2, c.unit_weight, c.zero_bias, std::move(v.y), std::move(v.x_hat),
                                                   std::move(v.inv_std), c.width_scalar, std::move(v.mean));
  const Var full = orlix_autograd::reshape_folded(normalized, shape);
  return orlix_autograd::channel_affine(full, scale, shift, {{}, {}, true});
}

template <int Folded>
Var instance_norm_forward(const AffineNormCore& core, const Var& x) {
  const ShapeVec& shape = x.data.shape();
  const std::uint64_t n = extent(shape, 0);
  const std::uint64_t c = extent(shape, 1);
  std::uint64_t length = 1;
  for (std::size_t a = 2; a < 2 + Folded && a < shape.size(); ++a) length = size_product(length, shape[a]);
  return core.normalize_folded(x, size_product(n, c), length);
}

template Var instance_norm_forward<1>(const AffineNormCore&, const Var&);
template Var instance_norm_forward<2>(const AffineNormCore&, const Var&);
template Var instance_norm_forward<3>(const AffineNormCore&, const Var&);

}  // namespace orlix_nn
