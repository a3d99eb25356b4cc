#include "nn/normalization/groupnorm.hpp"

#include <string>

#include "autograd/ops/detail/steps.hpp"
#include "base/diag.hpp"
#include "nn/checks.hpp"
#include "nn/normalization/affine_norm.hpp"

namespace orlix_nn {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
namespace steps = orlix_autograd::steps;

namespace {

bool supported_group_count(std::uint64_t g) { return g != 0 && (g & (g - 1)) == 0 && g <= 64; }

// Product of the axes after the channel axis (1 for none).
std::uint64_t positions(const ShapeVec& shape) {
  std::uint64_t s = 1;
  for (std::size_t a = 2; a < shape.size(); ++a) s = size_product(s, shape[a]);
  return s;
}

}  // namespace

Var group_norm_dispatch(Var weight, Var bias, const Var& input, std::uint64_t num_groups, std::uint64_t num_features,
                        double eps) {
  if (!supported_group_count(num_groups)) {
    orlix::invariant_failure("PyGroupNorm: unsupported num_groups=" + std::to_string(num_groups) +
                             "; supported: 1,2,4,8,16,32,64");
  }
  if (num_features % num_groups != 0) {
    orlix::invariant_failure("GroupNorm: num_features (" + std::to_string(num_features) + ") must be divisible by G (" +
                             std::to_string(num_groups) + ")");
  }
  const AffineNormCore core = AffineNormCore::with_parameters(std::move(weight), std::move(bias), num_features, eps);
  const ShapeVec& shape = input.data.shape();
  if (shape.size() < 2) orlix::invariant_failure("GroupNorm: input must be at least 2D");
  orlix::check_eq(shape[1], num_features, "GroupNorm: channel dimension mismatch");
  const std::uint64_t rows = size_product(shape[0], num_groups);
  const std::uint64_t width = size_product(shape[1] / num_groups, positions(shape));
  return core.normalize_folded(input, rows, width);
}

TensorData group_norm(const TensorData& input, std::uint64_t num_groups, const TensorData* weight,
                      const TensorData* bias, double eps) {
  const ShapeVec& shape = input.shape();
  if (shape.size() < 2) orlix::invariant_failure("group_norm: input must have at least 2 dimensions");
  const std::uint64_t c = shape[1];
  if (num_groups == 0 || c % num_groups != 0) orlix::invariant_failure("group_norm: invalid num_groups");
  for (const TensorData* p : {weight, bias}) {
    if (p != nullptr && !(p->rank() == 1 && p->shape()[0] == c)) {
      orlix::invariant_failure("group_norm: invalid parameter shape");
    }
  }
  const std::uint64_t rows = size_product(shape[0], num_groups);
  const std::uint64_t width = size_product(c / num_groups, positions(shape));
  // The groups are runs of the elements in row-major order: a view laid out otherwise (permuted, strided) is
  // grouped through its dense copy.
  const TensorData dense = input.layout.is_dense_row_major() ? input : input.contiguous();
  const TensorData xr = dense.reshape(ShapeVec{rows, width});
  const NormalizedRows n = normalize_rows(xr, TensorData::scalar(eps), TensorData::ones_2d(rows, 1));
  TensorData y = n.x_hat.reshape(shape);
  ShapeVec affine(shape.size(), 1);
  affine[1] = c;
  if (weight != nullptr) y = steps::mul(y, weight->reshape(affine));
  if (bias != nullptr) orlix_ops::add_inplace(y, bias->reshape(affine));
  return y;
}

}  // namespace orlix_nn
