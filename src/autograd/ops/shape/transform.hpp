// Differentiable transforms of one value's layout or element order: permute, transpose and flip; reshape (six
// entry points over one implementation) and contiguous; broadcast_to; tile.
//
// Permute, transpose and reshape of a row-major value are views: they share the input's storage and change
// only shape, strides and offset, in the forward and in the backward. Flip, broadcast_to and tile always make a
// new dense buffer; reshape copies once (through contiguous, which records its own node) when the value is not
// row-major.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "autograd/ops/graph_names.hpp"
#include "core/shape_vec.hpp"

namespace orlix_autograd {

using orlix::ShapeVec;

// Result axis i is input axis perm[i] (a view). Failures: "orlix-zuna permute validation failed: <error>" for a
// list that is not a permutation of the axes or a rank outside 1 to 6. Node "permute" (keeps the inverse).
Var permute(const Var& x, std::span<const std::uint64_t> perm);

// Axes dim0 and dim1 exchanged through `permute`; equal axes return the input itself (same grad slot and
// grad_fn, no node). Either axis not below the rank: "transpose: dimensions out of bounds".
Var transpose(const Var& x, std::uint64_t dim0, std::uint64_t dim1);

// A new dense value with the elements along `axis` reversed: "flip: axis {} out of range for {}-D tensor". Node
// "flip".
Var flip(const Var& x, std::uint64_t axis);

// The same elements in row-major order under `shape`: a view of a row-major value (the offset kept), otherwise a
// view of `contiguous(x)`. Node "reshape" (keeps the input's shape). Failures: "orlix-zuna reshape validation
// failed: <error>" (element counts differ, a rank outside 1 to 6, an extent product that overflows).
Var reshape(const Var& x, ShapeVec shape);
Var reshape_slice(const Var& x, std::span<const std::uint64_t> shape);
Var reshape_vec(const Var& x, std::vector<std::uint64_t> shape);
Var reshape_pair(const Var& x, std::uint64_t a, std::uint64_t b);
Var reshape_arr3(const Var& x, std::array<std::uint64_t, 3> shape);
Var reshape_arr4(const Var& x, std::array<std::uint64_t, 4> shape);

// A row-major value is returned as it is (same grad slot and grad_fn, no node, nothing copied); any other value
// is copied into a new dense buffer at offset 0 with a node "contiguous".
Var contiguous(const Var& x);

// A new dense value of `target` (the input's rank): extent-1 axes repeated. Failures: the equality check
// "broadcast_to: target rank {} must match input rank {}" (left the target's rank, right the input's),
// "broadcast_to: incompatible dimension at axis {}: input={}, target={}". Node "broadcast_to" (keeps the
// stretched axes; its backward sums the gradient over them).
Var broadcast_to(const Var& x, ShapeVec target);

// The value repeated reps[i] times along axis i, shape and reps padded on the left with 1s to the longer of the
// two. Failure: "tile: reps must be non-empty". Node "tile" (keeps reps and the input's shape unpadded).
Var tile(const Var& x, std::span<const std::uint64_t> reps);

}  // namespace orlix_autograd
