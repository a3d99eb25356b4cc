// prelu: x where x > 0, weight · x elsewhere, composed of differentiable operations so that the gradient reaches
// both the input and a learnable weight.
#pragma once

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// `weight` has shape [C]. With C above 1 and an input of rank above 2 the weight applies per channel (axis 1):
// it is viewed as [1, C, 1, ...] first; otherwise it broadcasts from the right as it is. The result is
// where_cond(relu(x), x, weight · x), so the gradient reaches x (1 where x > 0, the weight elsewhere) and the
// weight (x where x <= 0).
Var prelu(const Var& input, const Var& weight);

}  // namespace orlix_autograd
