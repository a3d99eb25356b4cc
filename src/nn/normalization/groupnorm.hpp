// Group normalisation: the C channels of every sample of x [N, C, ...] split into G consecutive groups of C / G
// channels, each (sample, group) slice normalised over its (C / G) · S values (S the product of the axes after
// the channel axis), then scaled and shifted per channel.
//
// The layer's group counts are the powers of two 1 to 64. The layer form records its graph through the shared
// row forward of affine_norm.hpp (rows N · G of width (C / G) · S); the functional form computes on plain values
// and records nothing.
#pragma once

#include <cstdint>

#include "autograd/var.hpp"

namespace orlix_nn {

// The forward of the `GroupNorm` layer with the layer's own parameters (clones sharing their grad slots).
// Checks, in this order:
//   num_groups not in {1, 2, 4, 8, 16, 32, 64}:
//       "PyGroupNorm: unsupported num_groups=<G>; supported: 1,2,4,8,16,32,64"
//   G > 1 and num_features not a multiple of G: "GroupNorm: num_features (<F>) must be divisible by G (<G>)"
//   rank below 2: "GroupNorm: input must be at least 2D"
//   axis 1 not num_features: the equality check "GroupNorm: channel dimension mismatch" (left C, right F)
orlix::Var group_norm_dispatch(orlix::Var weight, orlix::Var bias, const orlix::Var& input, std::uint64_t num_groups,
                               std::uint64_t num_features, double eps);

// The functional form on plain values: y = (x − mean) · (1 / sqrt(var + eps)) per group, then · weight and
// + bias per channel when given (viewed as [1, C, 1, ...]). The caller has checked rank, group count,
// divisibility, eps and the parameters' shapes; they are asserted again. The input may be a view of any layout;
// weight and bias must be dense row-major ("orlix-zuna reshape validation failed: ..." otherwise).
orlix::TensorData group_norm(const orlix::TensorData& input, std::uint64_t num_groups,
                             const orlix::TensorData* weight, const orlix::TensorData* bias, double eps);

}  // namespace orlix_nn
