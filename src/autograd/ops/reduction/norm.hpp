// Vector norms and their nodes: the Euclidean norm of all elements ("norm"), the p-norm of all elements
// ("norm_p") and the p-norm along one axis ("norm_p_axis"); and normalize, a composite of recorded steps.
//
// The p-norm loops sum pow(|x|, p) in element (or axis) order from 0.0 and take pow(sum, 1/p), with the C
// library's pow for every p; whole-tensor sums run on the calling thread, so their bits never depend on the
// workers. The backwards skip zero norms, zero gradients (axis form) and zero elements without computing powers.
#pragma once

#include <cstddef>

#include "autograd/node_kit.hpp"
#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// g · x / n at every element (a zero norm gives non-finite values).
struct L2NormPayload {
  TensorData saved_input;
  TensorData saved_output;
  void backward(const TensorData& grad, const orlix::BackwardContext& ctx) const;
};

// g · sign(x) · |x|^(p−1) · n^(1−p) at every non-zero element; 0 at zero elements and everywhere for a zero norm.
struct PNormPayload {
  TensorData saved_input;
  double ord;
  double norm_value;
  void backward(const TensorData& grad, const orlix::BackwardContext& ctx) const;
};

// The same per lane along `axis`, with the lane's norm and gradient.
struct PNormAxisPayload {
  TensorData saved_input;
  TensorData saved_output;
  double ord;
  std::size_t axis;
  void backward(const TensorData& grad, const orlix::BackwardContext& ctx) const;
};

// The square root of the sum of the squares of all elements, as shape [1] (0.0 for no elements). Records "norm".
Var norm_l2(const Var& input);

// (Σ pow(|x|, p))^(1/p) over all elements in row-major order, as shape [1]. The caller checks that p is finite
// and positive and that the tensor has elements. Records "norm_p".
Var vector_norm(const Var& input, double p);

// The p-norm of every lane along `axis`, the axis kept with extent 1. Checks, in order:
// "norm_p_axis: axis {} out of bounds", "norm_p_axis: axis {} has zero elements",
// "norm_p_axis: ord must be a finite positive number, got {}" (p in its diagnostic form). Records "norm_p_axis".
Var norm_p_axis(const Var& input, double p, std::size_t axis);

// input / (relu(n − eps) + eps) with n = norm_p_axis(input, p, dim), each step recorded; a lane whose norm is at
// most eps is divided by eps. The caller checks dim and p.
Var normalize(const Var& input, double p, std::size_t dim, double eps);

}  // namespace orlix_autograd
