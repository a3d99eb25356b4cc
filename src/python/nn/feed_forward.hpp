// The payloads of the Python `FeedForward` and `SwiGlu` classes. `PyFeedForward` is shared with the transformer
// layer classes, whose `ffn` sub-module is a `FeedForward` object.
#pragma once

#include <tuple>

#include "nn/linear.hpp"
#include "python/nn/composite.hpp"
#include "python/nn/linear.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyFeedForward {
  static constexpr ClassDef& kClass = feed_forward_class;
  Ref linear1;  // Linear d_model -> d_ff
  Ref linear2;  // Linear d_ff -> d_model
  static constexpr std::tuple kReferences{&PyFeedForward::linear1, &PyFeedForward::linear2};
  double dropout_p = 0.0;
  static constexpr std::tuple kSubLayers{SubLayer<&PyFeedForward::linear1, PyLinear>{},
                                         SubLayer<&PyFeedForward::linear2, PyLinear>{}};

  // A block around two native projections: their tensors moved into new Tensor objects, then the two Linear
  // objects, linear1 first.
  static Outcome<PyFeedForward> from_cores(orlix_nn::Linear linear1, orlix_nn::Linear linear2, double dropout_p);
  // Transient projections over clones of the parameters (momentary borrows of the Linear objects and tensors).
  orlix_nn::Linear core1() const;
  orlix_nn::Linear core2() const;
};

struct PySwiGlu {
  static constexpr ClassDef& kClass = swiglu_class;
  Ref linear_inner;  // Linear d_input -> d_output, the SiLU-gated projection
  Ref linear_outer;  // Linear d_input -> d_output, the value projection
  static constexpr std::tuple kReferences{&PySwiGlu::linear_inner, &PySwiGlu::linear_outer};
  static constexpr std::tuple kSubLayers{SubLayer<&PySwiGlu::linear_inner, PyLinear>{},
                                         SubLayer<&PySwiGlu::linear_outer, PyLinear>{}};
};

// A new Python Linear object from a native value.
Outcome<Ref> new_linear_object(orlix_nn::Linear core);
// The transient native value of a held Linear object.
orlix_nn::Linear linear_core(const Ref& linear);

}  // namespace orlix::py
