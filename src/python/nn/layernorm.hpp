// The payload of the Python `LayerNorm` class, shared with the layers that hold their normalisations as
// `LayerNorm` objects (transformer encoder and decoder layers): `make` builds one with fresh parameters, `core`
// the transient native value of a call, and the pattern's `parameter_list` / `clear_grads` / `state_of` reach its
// tensors.
#pragma once

#include <cstdint>

#include "nn/normalization/layernorm.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyLayerNorm {
  static constexpr ClassDef& kClass = layer_norm_class;
  Ref weight;  // [d], ones at the start
  Ref bias;    // [d], zeros
  static constexpr std::tuple kReferences{&PyLayerNorm::weight, &PyLayerNorm::bias};
  double eps = 1e-5;
  static constexpr TensorField<PyLayerNorm> kParameters[] = {{"weight", &PyLayerNorm::weight},
                                                             {"bias", &PyLayerNorm::bias}};

  // Fresh parameters for d features (weight ones, bias zeros, both requiring gradients).
  static Outcome<PyLayerNorm> make(std::uint64_t d, double eps);
  // A transient core over clones of the parameters (momentary shared borrows, weight first); d is the current
  // weight's first extent.
  orlix_nn::LayerNorm core() const;
};

}  // namespace orlix::py
