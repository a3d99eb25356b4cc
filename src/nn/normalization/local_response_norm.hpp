// Local response normalisation across channels: every activation of x [N, C, spatial...] divided by a power of
// the summed squares of its neighbours in channel at the same sample and position,
//   y[n, c, s] = x[n, c, s] / (k + (alpha / size) · Σ_j x[n, j, s]²)^beta,  |j − c| ≤ size / 2
// (the window cut at the edges).
// The forward is a chain of recorded operations (reshape, multiply, permute, matrix product, add, power, divide),
// so gradients reach the input through the numerator and through the squares; the window sums are one product
// with a constant C × C band matrix of ones.
#pragma once

#include <cstdint>

#include "autograd/var.hpp"

namespace orlix_nn {

struct LocalResponseNorm {
  std::uint64_t size = 1;  // at least 1
  double alpha = 1e-4;
  double beta = 0.75;
  double k = 1.0;

  // x of rank 2 or more, result of x's shape. Failures: "size must be >= 1"; ranks 0 and 1: the index failure;
  // an input whose element count is not N · C · S (S the product of the later axes, 0 taken as 1) fails in the
  // first reshape; a band matrix whose byte size does not fit: "capacity overflow" (a matrix that cannot be
  // allocated fails the call like any other tensor buffer).
  orlix::Var forward(const orlix::Var& x) const;
};

}  // namespace orlix_nn
