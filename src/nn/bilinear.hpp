// The bilinear form out[n, k] = Σᵢ Σⱼ x1[n, i] · W[k, i, j] · x2[n, j] (+ b[k]), built from differentiable
// operations so the reverse pass reaches x1, x2, W and b.
#pragma once

#include <optional>

#include "autograd/var.hpp"

namespace orlix_nn {

// x1 [batch, in1], x2 [batch, in2], weight [out, in1, in2], optional bias [out] -> [batch, out]. Per output k, in
// turn: the weight slice k viewed as [in1, in2], one matrix product with x1, an element-wise product with x2 and
// a row sum (keeping the axis); then one concatenation along axis 1 and the bias. Equality checks, in this order:
// "bilinear: x1 must be rank-2 [batch, in1]", "bilinear: x2 must be rank-2 [batch, in2]", "bilinear: weight must
// be rank-3 [out, in1, in2]", "bilinear: x1/x2 batch mismatch", "bilinear: weight in1 dimension must match x1
// feature dimension", "bilinear: weight in2 dimension must match x2 feature dimension", "bilinear: bias must have
// shape [out_features]"; out = 0 fails in the concatenation ("cat: inputs must be non-empty").
orlix::Var bilinear(const orlix::Var& x1, const orlix::Var& x2, const orlix::Var& weight,
                    const std::optional<orlix::Var>& bias);

}  // namespace orlix_nn
