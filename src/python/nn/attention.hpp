// The payload of the Python `MultiHeadAttention` class, shared with the transformer layer classes, which hold
// their attentions as `MultiHeadAttention` objects: `from_params` wraps a native parameter set, `clones` gathers
// the values a forward computes with.
#pragma once

#include <cstdint>
#include <optional>

#include "nn/attention/mha.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyMultiHeadAttention {
  static constexpr ClassDef& kClass = multi_head_attention_class;
  Ref w_q, w_k, w_v, w_o;  // [d_model, d_model]
  Ref b_q, b_k, b_v, b_o;  // [d_model]; all empty for a layer built with bias=False
  static constexpr std::tuple kReferences{
      &PyMultiHeadAttention::w_q, &PyMultiHeadAttention::w_k, &PyMultiHeadAttention::w_v, &PyMultiHeadAttention::w_o,
      &PyMultiHeadAttention::b_q, &PyMultiHeadAttention::b_k, &PyMultiHeadAttention::b_v, &PyMultiHeadAttention::b_o};
  std::uint64_t d_model = 0;
  std::uint64_t num_heads = 0;  // 1, 2, 4, 8, 16 or 32

  // `parameters()` lists the weights first; state dictionaries pair each weight with its bias.
  static constexpr TensorField<PyMultiHeadAttention> kParameters[] = {
      {"w_q", &PyMultiHeadAttention::w_q}, {"w_k", &PyMultiHeadAttention::w_k},
      {"w_v", &PyMultiHeadAttention::w_v}, {"w_o", &PyMultiHeadAttention::w_o},
      {"b_q", &PyMultiHeadAttention::b_q}, {"b_k", &PyMultiHeadAttention::b_k},
      {"b_v", &PyMultiHeadAttention::b_v}, {"b_o", &PyMultiHeadAttention::b_o}};
  static constexpr TensorField<PyMultiHeadAttention> kState[] = {
      {"w_q", &PyMultiHeadAttention::w_q}, {"b_q", &PyMultiHeadAttention::b_q},
      {"w_k", &PyMultiHeadAttention::w_k}, {"b_k", &PyMultiHeadAttention::b_k},
      {"w_v", &PyMultiHeadAttention::w_v}, {"b_v", &PyMultiHeadAttention::b_v},
      {"w_o", &PyMultiHeadAttention::w_o}, {"b_o", &PyMultiHeadAttention::b_o}};

  // Values of one forward: clones of the parameters (momentary shared borrows, in state order).
  struct Clones {
    orlix::Var w_q, w_k, w_v, w_o;
    std::optional<orlix::Var> b_q, b_k, b_v, b_o;
    orlix_nn::MhaWeights weights() const;
  };

  // The parameters moved into new Tensor objects, in state order.
  static Outcome<PyMultiHeadAttention> from_params(orlix_nn::MhaParams params, std::uint64_t num_heads);
  Clones clones() const;
};

}  // namespace orlix::py
