// Differentiable joining and cutting: cat along an existing axis, split into chunks along an axis, and stack
// along a new axis. Each result owns a new dense buffer, except a one-input cat, which is its input's value.
// The backwards hand every input its own slice of the gradient: cat and split add straight from (or into) a
// window of the slot without a temporary of the full shape.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// The inputs (equal rank, equal extents off `dim`) joined along `dim`. Failures: "cat: inputs must be
// non-empty", "cat: dim {} out of range for {}D tensor" (the first input's rank), the equality checks "cat: all
// tensors must have the same rank" and "cat: shape mismatch at dimension {}", "orlix-zuna concat failed:
// <error>". Node "cat" (every input kept, those without a grad slot too).
Var cat(std::span<const Var* const> inputs, std::uint64_t dim);
Var cat(std::span<const Var> inputs, std::uint64_t dim);

// ceil(extent / chunk_size) new dense pieces along `dim`, the last holding the remainder (none for an extent of
// 0). Failures: "split: chunk_size must be > 0", "split: dim {} out of range for {}D tensor". Each piece of a
// recorded split has its own node "split" that adds into its window of the input's gradient.
std::vector<Var> split(const Var& input, std::uint64_t chunk_size, std::uint64_t dim);

// n inputs of one shape S joined along a new axis at `dim` (0 to the rank of S). Failures: "stack: inputs must
// be non-empty", "stack: dim {} out of range for insertion into {}D tensor", the equality check "stack: all
// tensors must have identical shape" (the first differing input's shape, then S), "orlix-zuna stack failed:
// <error>" (inputs of rank above 5). Node "stack".
Var stack(std::span<const Var* const> inputs, std::uint64_t dim);
Var stack(std::span<const Var> inputs, std::uint64_t dim);

}  // namespace orlix_autograd
