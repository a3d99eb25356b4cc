// Variance and mean, over all elements or along one axis, as composites of recorded steps (mean, subtraction,
// product, sum, division by a constant): gradients reach the input through the deviations and through the mean.
#pragma once

#include <cstddef>
#include <utility>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// (variance, mean), both of shape [1]; the variance divides the sum of squared deviations by N − 1 (`unbiased`)
// or N. Failures: "var_mean: empty tensor has no variance" (a tensor with an axis and no elements),
// "var_mean: unbiased variance of a single element divides by zero".
std::pair<Var, Var> var_mean(const Var& input, bool unbiased);

// (variance, mean) along `axis`, both keeping the axis with extent 1. Failures:
// "var_mean_axis: axis {} out of range for rank {}",
// "var_mean_axis: unbiased variance along axis {} of extent {} divides by zero" (also an axis of extent 0).
std::pair<Var, Var> var_mean_axis(const Var& input, std::size_t axis, bool unbiased);

}  // namespace orlix_autograd
