// Shape, selection and masking operations of the CPU backend.
//
// Every operation leaves its operands unchanged and returns new dense row-major tensors that the caller owns
// (the identity and zero shortcuts of index_select, gather and scatter_add return the input's dense form, which
// shares the input's storage when the input already is dense with offset 0). All run on the calling thread.
//
// Index tensors hold 64-bit floats; a value is a position after truncation toward zero (2.9 is 2). A negative
// value or NaN is refused with a failure that names it; a position past the addressed extent is refused with
// the operation's out-of-bounds message.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

// ---- split and masked fill --------------------------------------------------------------------------------

// Consecutive pieces of `chunk_size` along `dim` (the last one holds the remainder); none for an axis of
// extent 0. Failures: "split: dim {} out of range for {}D tensor", "attempt to divide by zero" for a chunk size
// of 0, "orlix-zuna split failed: <error>".
std::vector<orlix::TensorData> split(const orlix::TensorData& input, std::uint64_t chunk_size, std::uint64_t dim);

// A copy of `input` holding `value` wherever `mask` (same shape) is not equal to 0.0; NaN counts as set. Both
// operands are read through their own layouts. Failure: the equality check "masked_fill: input and mask shape
// mismatch: {} vs {}".
orlix::TensorData masked_fill(const orlix::TensorData& input, const orlix::TensorData& mask, double value);

// ---- selection by index -----------------------------------------------------------------------------------

// The slices of `input` along `dim` named by the one-axis `index`, in its order.
orlix::TensorData index_select(const orlix::TensorData& input, std::uint64_t dim, const orlix::TensorData& index);

// out[p] = input at p's coordinates with coordinate `dim` replaced by index[p]; `index` has the input's rank and
// extents on every axis but `dim`.
orlix::TensorData gather(const orlix::TensorData& input, std::uint64_t dim, const orlix::TensorData& index);

// A copy of `input` to which src[p] is added at p's coordinates with coordinate `dim` replaced by index[p], in
// ascending p. `index` and `src` have one shape, of the input's rank and no larger than the input on the axes
// other than `dim`.
orlix::TensorData scatter_add(const orlix::TensorData& input, std::uint64_t dim, const orlix::TensorData& index,
                              const orlix::TensorData& src);

// A copy of `input` whose first-axis rows named by the one-axis `indices` are replaced by (or, with
// `accumulate`, increased by) the consecutive rows of `values`.
orlix::TensorData index_put(const orlix::TensorData& input, const orlix::TensorData& indices,
                            const orlix::TensorData& values, bool accumulate);

// ---- conditional selection and masked softmax -------------------------------------------------------------

// on_true where cond is greater or less than 0, on_false where it is +0.0, -0.0 or NaN; all three of one shape.
// The chosen element is taken as it is: the other operand never enters the result, so an infinity or NaN on the
// unselected side does not leak into it.
orlix::TensorData where_cond(const orlix::TensorData& cond, const orlix::TensorData& on_true,
                             const orlix::TensorData& on_false);

// Softmax along `dim` over the positions whose mask value is not 0.0 (NaN keeps a position); masked positions
// and fully masked rows hold 0.0.
orlix::TensorData masked_softmax(const orlix::TensorData& input, const orlix::TensorData& mask, std::uint64_t dim);

// ---- diagonals, flip, roll, triangles ---------------------------------------------------------------------

// The [n + |k|, n + |k|] matrix with the vector `v` on diagonal k (k > 0 above the main diagonal).
orlix::TensorData diag(const orlix::TensorData& v, std::int64_t k);
// Diagonal k of a matrix as a vector.
orlix::TensorData diagonal(const orlix::TensorData& m, std::int64_t k);
// `input` reversed along `axis`.
orlix::TensorData flip(const orlix::TensorData& input, std::uint64_t axis);
// `input` shifted cyclically: output element j along dims[i] is input element (j - shifts[i]) mod extent.
orlix::TensorData roll(const orlix::TensorData& input, std::span<const std::int64_t> shifts,
                       std::span<const std::uint64_t> dims);
// Elements on and below (tril) or on and above (triu) diagonal k of the last two axes; the rest +0.0.
orlix::TensorData tril(const orlix::TensorData& input, std::int64_t k);
orlix::TensorData triu(const orlix::TensorData& input, std::int64_t k);

}  // namespace orlix_ops
