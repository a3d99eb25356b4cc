// RMS normalisation: every row of x [N, D] divided by its root mean square, then scaled per feature; no centring
// and no shift. The steps, each one rounded:
//   ms  = row means of x · x            [N, 1]
//   rms = sqrt(ms + eps)
//   xn  = x / rms                       (a true division)
//   y   = xn · weight[1, D]
// The one recorded "rmsnorm" node keeps xn and rms for the backward.
#pragma once

#include "autograd/var.hpp"

namespace orlix_nn {

struct RMSNormCore {
  orlix::Var weight;             // [D]
  orlix::TensorData eps_scalar;  // [1]
  double eps = 0.0;

  // Around a weight (moved in).
  static RMSNormCore from_weight(orlix::Var weight, double eps);

  // x [N, D] -> [N, D]. Failures: the equality check "RMSNorm expects 2D input [batch_size, normalized_shape]"
  // (left the rank, right 2); a weight that cannot be viewed as [1, D]: "orlix-zuna reshape validation failed".
  orlix::Var forward(const orlix::Var& x) const;
};

}  // namespace orlix_nn
