// The softmax family: softmax and log-softmax along one axis, and the recorder of the masked and causal softmax
// whose values the backend computed.
//
// Forwards are whole-tensor backend passes with the line maximum subtracted first, so large inputs do not
// overflow. Nodes:
//   "softmax"                         saved output y, axis; adds y · (g − Σ g·y) into the input's slot
//   "log_softmax"                     saved probabilities exp(y), axis; adds g − p · Σ g
//   "masked_softmax" / "causal_softmax"  as "softmax", with the name the builder passes; masked positions hold
//                                     0.0 in y and so receive nothing
#pragma once

#include <cstdint>
#include <string_view>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// Softmax along `dim`; a negative dim counts from the end. Out of range:
// "softmax dim {dim} out of bounds for ndim={rank}".
Var softmax(const Var& input, std::int64_t dim);

// (x − max) − log Σ exp(x − max) along `axis`. Out of range: "log_softmax: axis {axis} out of bounds for ndim {rank}".
Var log_softmax(const Var& input, std::uint64_t axis);

// Takes over an already computed masked softmax of `input` along `axis` and records a node named `node_name`
// (static text) when the input requires gradients.
Var masked_softmax(const Var& input, TensorData output, std::uint64_t axis, std::string_view node_name);

// Adds y · (g − Σ_axis g·y) into the slot: the vector-Jacobian product of a softmax whose output is y.
void softmax_backward(const TensorData& grad, const TensorData& output, std::uint64_t axis, GradCell& slot);

}  // namespace orlix_autograd
