// The records of the normalisations that work on rows of one sample and channel (instance normalisation) or of
// one sample and group of channels (group normalisation), and the forward they share.
//
// Both fold their input [N, C, ...] into a matrix of rows, normalise every row with the layer-normalisation
// steps (layernorm.hpp) under a unit weight and a zero bias, record that step as one "layernorm" node, restore
// the input's shape and apply the per-channel affine with the differentiable multiply and add:
//   result = reshape(layernorm(rows), shape) · weight[1, C, 1, ...] + bias[1, C, 1, ...]
// so the layer's weight and bias receive gradients through the mul and add nodes, and the input through the
// layernorm node (recorded only when the input requires gradients).
#pragma once

#include <cstdint>
#include <optional>

#include "autograd/var.hpp"
#include "nn/normalization/layernorm.hpp"
#include "nn/normalization/local_cell.hpp"

namespace orlix_nn {

// The constants with which rows of one width are normalised: a unit weight and a zero bias of that width
// (without grad slots), eps and the width as one-element tensors, and the ones column of the last row count.
struct RowLayerNorm {
  orlix::Var unit_weight;  // ones [width]
  orlix::Var zero_bias;    // zeros [width]
  orlix::TensorData eps_scalar;
  orlix::TensorData width_scalar;
  std::uint64_t width = 0;
  OnesColumnCache row_ones_cache;

  // Fills the slot with the constants for `width` when it is empty or holds another width; only the width is
  // compared (a slot built with another eps stays).
  static void ensure(std::optional<RowLayerNorm>& slot, std::uint64_t width, double eps);
};

// A per-channel affine pair with the row-constant slot of the forward.
struct AffineNormCore {
  orlix::Var weight;  // [num_features]
  orlix::Var bias;    // [num_features]
  std::uint64_t num_features = 0;
  double eps = 0.0;
  LocalCell<std::optional<RowLayerNorm>> row_layer_norm;

  // Fresh parameters: weight ones, bias zeros, each with a zero-filled grad slot; the slot empty.
  static AffineNormCore make(std::uint64_t num_features, double eps);
  // Around existing parameters (moved in); the slot empty.
  static AffineNormCore with_parameters(orlix::Var weight, orlix::Var bias, std::uint64_t num_features, double eps);

  // x folded into rows [rows, width] (a recorded reshape), normalised with the slot's constants for `width`, and
  // the affine applied over `x`'s own shape (see above). `rows` · `width` must be x's element count.
  orlix::Var normalize_folded(const orlix::Var& x, std::uint64_t rows, std::uint64_t width) const;
};

// The forward of the instance-normalisation layers: N = axis 0, C = axis 1 (the index failure for ranks 0 and
// 1), and rows of N · C over the positions of the `Folded` axes after the channel axis that x has (1, 2 or 3;
// missing axes count as 1). An input whose element count is not N · C · L fails in the first reshape; a weight or
// bias without C values in the affine reshape ("orlix-zuna reshape validation failed: ...").
template <int Folded>
orlix::Var instance_norm_forward(const AffineNormCore& core, const orlix::Var& x);

}  // namespace orlix_nn
