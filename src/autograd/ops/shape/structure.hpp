// Differentiable structural transforms that copy elements into a new layout: constant padding, cyclic roll, the
// triangular masks and the two diagonal operations. Each computes its value through the backend and records a
// node whose backward applies the matching inverse or adjoint transform to the gradient.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

using PadPair = std::pair<std::uint64_t, std::uint64_t>;  // (before, after)

// `before` fill values in front of every axis's elements and `after` behind them. One pair per axis, else the
// equality check "pad: pads.len() must equal tensor ndim" (left the pairs, right the rank); all pairs (0, 0)
// share the input's value; a kernel error: "orlix-zuna pad failed: <error>". Node "pad".
Var pad(const Var& x, std::span<const PadPair> pads, double value);

// Element i along dims[j] taken from (i - shifts[j]) mod extent; pairs on one axis add up. Node "roll" (its
// backward rolls the gradient back). Failures as `orlix_ops::roll`.
Var roll(const Var& x, std::span<const std::int64_t> shifts, std::span<const std::uint64_t> dims);

// The elements with col - row <= k (tril) or >= k (triu) on the last two axes, +0.0 elsewhere. Failures as the
// backend's ("tril: requires at least a 2-D input, got {}-D"). Nodes "tril" and "triu".
Var tril(const Var& x, std::int64_t k);
Var triu(const Var& x, std::int64_t k);

// The square matrix with the vector `v` on diagonal k, and diagonal k of a matrix as a vector (the backend's
// failures: "diag: input must be 1-D, got {}-D", "diagonal: input must be 2-D, got {}-D"). Nodes "diag" and
// "diagonal"; each backward is the other operation.
Var diag(const Var& v, std::int64_t k);
Var diagonal(const Var& m, std::int64_t k);

}  // namespace orlix_autograd
