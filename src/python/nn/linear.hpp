// The payload of the Python `Linear` class, shared with the composite layers that hold `Linear` objects
// (feed-forward and gated blocks, transformer layers): they reach its tensors through `parameter_list`,
// `clear_grads` and `core` of a borrowed payload.
#pragma once

#include "nn/linear.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyLinear {
  static constexpr ClassDef& kClass = linear_class;
  Ref weight;  // [out_features, in_features]
  Ref bias;    // [out_features]; empty when built with bias=False
  static constexpr std::tuple kReferences{&PyLinear::weight, &PyLinear::bias};
  static constexpr TensorField<PyLinear> kParameters[] = {{"weight", &PyLinear::weight}, {"bias", &PyLinear::bias}};

  // The payload of a new layer: its parameters moved into new Tensor objects, weight first.
  static Outcome<PyLinear> from_core(orlix_nn::Linear core);
  // A transient core value over clones of the parameters (momentary shared borrows, weight first).
  orlix_nn::Linear core() const;
};

}  // namespace orlix::py
