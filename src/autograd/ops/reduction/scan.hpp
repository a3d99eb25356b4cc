// Cumulative sums and products along one axis, with their nodes. The sum runs through the strided scan kernels;
// the product has its own loop. Every lane keeps its own sequential order; large tensors spread whole lanes over
// the workers, so results do not depend on how many run.
#pragma once

#include <cstddef>

#include "autograd/node_kit.hpp"
#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// The gradient's suffix sums along the axis.
struct CumsumPayload {
  std::size_t dim;
  void backward(const TensorData& grad, const orlix::BackwardContext& ctx) const;
};

// Exact in the presence of zeros, without dividing by one: per lane, with z the first zero of x, positions before
// z receive (Σ_{k ≥ j, k < z} g_k · y_k) / x_j; z itself receives Σ over k from z up to the next zero of g_k
// times the product of the other elements up to k; positions after z receive 0.
struct CumprodPayload {
  TensorData saved_input;
  TensorData saved_output;
  std::size_t dim;
  void backward(const TensorData& grad, const orlix::BackwardContext& ctx) const;
};

// Prefix sums along `dim`, in the input's shape. Failures: "cumsum: dim {} out of range for {}D tensor";
// "orlix-zuna cumsum failed: <error>" for a rank above 6. Records "cumsum".
Var cumsum(const Var& input, std::size_t dim);

// Running products along `dim` (from 1.0, one multiplication per element in axis order), in the input's shape.
// A shape with an extent 0 gives an empty result of that shape. The caller checks `dim` against the rank
// (invariant "cumprod: dim {} out of range for {}-D tensor"). Records "cumprod".
Var cumprod(const Var& input, std::size_t dim);

}  // namespace orlix_autograd
