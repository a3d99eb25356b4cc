// The product of all elements and its node.
#pragma once

#include "autograd/node_kit.hpp"
#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// Every element receives g times the product of all the others, from an exclusive prefix and an exclusive suffix
// product: no division, so zeros in the input get exact gradients (one zero: only it receives anything; two or
// more: nothing does).
struct ProdPayload {
  TensorData saved_input;
  void backward(const TensorData& grad, const orlix::BackwardContext& ctx) const;
};

// The product of all elements in row-major order, left to right from 1.0 in one accumulator (overflow included),
// as shape [1]; records "prod". A tensor with an axis of extent 0 gives 1.0 and records nothing.
Var prod(const Var& input);

}  // namespace orlix_autograd
