// Differentiable selection and scatter by index: index_select, gather, scatter_add and index_put. Each computes
// its value through the backend (whose checks and messages apply) and records a node that keeps the index
// tensor; index tensors never receive a gradient. Every backward hands each input a gradient of that input's own
// shape.
#pragma once

#include <cstdint>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// The slices of `input` along `dim` named by the 1-D `index`. Node "index_select": selected slices send their
// gradient back to their source position (repeats accumulate).
Var index_select(const Var& input, std::uint64_t dim, const TensorData& index);

// out[c] = input[c with coordinate `dim` replaced by index[c]]. Node "gather": the gradient is scatter-added
// back to the gathered positions.
Var gather(const Var& input, std::uint64_t dim, const TensorData& index);

// A copy of `input` with src[c] added at c with coordinate `dim` replaced by index[c]. Node "scatter_add"
// (inputs `input`, `src`): `input` receives the gradient unchanged, `src` the gradient at the position each of
// its elements was added to (also for an index smaller than the input on the other axes).
Var scatter_add(const Var& input, std::uint64_t dim, const TensorData& index, const Var& src);

// A copy of `input` whose rows (axis 0) named by `indices` are replaced by, or with `accumulate` increased by,
// the consecutive rows of `values`. Node "index_put" (inputs `input`, `values`): `input` receives the gradient,
// with the put rows zeroed unless accumulating; `values` receives the named rows of the gradient, in the shape
// of `values`.
Var index_put(const Var& input, const TensorData& indices, const Var& values, bool accumulate);

}  // namespace orlix_autograd
