// The affine map y = x · Wᵀ + b over the last axis of its input, as a value built from its parameters.
//
// A `Linear` owns its weight [out_features, in_features] and optional bias [out_features] as `Var`s and computes
// only through the differentiable operations, so the reverse pass reaches both parameters through the recorded
// graph. The sizes are not stored: in_features is the weight's extent 1 and out_features its extent 0.
//
// The Python layer classes do not keep a `Linear`: each call builds one from clones of the parameters their
// `Tensor` objects hold (a clone shares storage, grad slot and grad_fn) and drops it afterwards. The recurrent
// cells, the feed-forward blocks and the functional `linear` use the same forward.
#pragma once

#include <cstdint>
#include <optional>

#include "autograd/var.hpp"

namespace orlix_nn {

struct Linear {
  orlix::Var weight;               // [out_features, in_features]
  std::optional<orlix::Var> bias;  // [out_features], absent for a layer built without bias

  // The deterministic start: weight all ones, bias all zeros, each with a zero-filled grad slot and no grad_fn.
  // No size is tested; 0 gives tensors without elements.
  static Linear make(std::uint64_t in_features, std::uint64_t out_features, bool bias);

  // x [..., in_features] of rank 2 or more -> [..., out_features]. Every rank shares one two-axis product with
  // the transposed weight (a strided view, not a copy): leading axes are flattened into one row axis before it
  // and restored after it; the rank-2 path reshapes nothing. Records, in this order: the input reshape (rank
  // above 2, when x has a grad slot), transpose_2d, matmul, add (with a bias), the output reshape (rank above 2).
  // Failures:
  //   "Linear input must have rank >= 2, got shape [4]"
  //   equality check "Linear input last dimension must equal in_features" (left x's last extent, right
  //   in_features)
  //   a weight of rank below 2 (only after its value was replaced): the index failure for index 1; of rank above
  //   2: the equality check "transpose requires 2D tensor".
  orlix::Var forward(const orlix::Var& x) const;
};

// `orlix_autograd::add` of lhs and rhs, one of which is `fresh` (`fresh_is_lhs` says which): the same values,
// bits included, the same `add` node when recording, the same failures. When no one else holds fresh's buffer and
// the sum has fresh's shape, the sum is written over fresh's elements instead of into a new buffer. Callers hand
// over values that only they hold (a product just made, a branch of a residual sum); the `add` node reads no
// input values, so the overwritten input is never read again.
orlix::Var add_into_fresh(orlix::Var fresh, const orlix::Var& other, bool fresh_is_lhs);

}  // namespace orlix_nn
