// Sorting and top-k along one axis, and the nodes that route a gradient back to the positions values were
// picked from: `SortPayload` ("sort") and `GatherPayload` ("topk", gather_payload.hpp).
//
// Order: values compare by value in one total order in which every NaN comes after every number, in ascending
// and descending order alike; -0.0 and +0.0 are equal. Sorting is stable (equal values keep increasing
// positions); top-k returns the first k entries of that same stable order. Each row is sorted by one thread;
// rows are spread over the workers, and a single large row is sorted by all of them, with the same result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "autograd/node_kit.hpp"
#include "autograd/ops/gather_payload.hpp"
#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

using orlix::ShapeVec;

// The sort's index tensor is a permutation of every row: each input element receives the gradient of the place it
// was sorted to.
struct SortPayload {
  TensorData index;  // the input's shape
  std::size_t dim;
  void backward(const TensorData& grad, const orlix::BackwardContext& ctx) const;
};

// (values, indices): every row along `dim` sorted, with the positions the values came from as exact floats. Only
// the values record a node ("sort"). Empty tensors give empty results. Failure:
// "sort: axis {} out of range for {}-D tensor".
std::pair<Var, TensorData> sort(const Var& input, std::size_t dim, bool descending);

// (values, indices): the k first entries of every row in the sort order (largest first when `largest`), as a
// tensor of the input's shape with extent k at `dim`. Only the values record a node ("topk"). Failures: the
// index failure "index out of bounds: the len is {rank} but the index is {dim}"; "topk: k={} invalid for
// dim_size={}" unless 1 <= k <= the extent.
std::pair<Var, TensorData> topk(const Var& input, std::uint64_t k, std::size_t dim, bool largest);

}  // namespace orlix_autograd
