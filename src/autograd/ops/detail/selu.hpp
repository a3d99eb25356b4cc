// The selu derivative, shared by the selu forward's node and its backward.
#pragma once

#include "tensor/tensor_data.hpp"

namespace orlix_autograd::detail {

inline constexpr double kSeluScale = 1.0507009873554805;
// scale x alpha (alpha = 1.6732632423543772), used as stored: the product is not recomputed.
inline constexpr double kSeluScaleAlpha = 1.7580993408473766;

// scale where x > 0, scale x alpha x exp(x) elsewhere (NaN stays NaN).
orlix::TensorData selu_derivative(const orlix::TensorData& x);

}  // namespace orlix_autograd::detail
