// CPU backend entry of the element-wise unary operations.
#pragma once

#include <optional>
#include <span>

#include "ops/grad_store.hpp"
#include "strided/kernels/elementwise/unary_ops.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_ops {

using UnaryOp = zuna::UnaryOp;
using UnaryScalarParam = zuna::UnaryScalarParam;

// A new dense tensor of the input's shape holding op(x) for every element x (the parameters matter only to
// the parameterised codes). The input is read through its own layout. Ranks 1 to 6; every failure (rank,
// layout, storage) is "orlix-zuna elementwise_unary failed: <error>".
orlix::TensorData elementwise_unary(UnaryOp op, UnaryScalarParam param, const orlix::TensorData& input);

// op(x) written over every element x of `target` in its own buffer (a shared buffer is copied first, so other
// holders keep their values): the values, bits included, that `elementwise_unary` returns for it, without a new
// buffer. The same failures.
void elementwise_unary_inplace(UnaryOp op, UnaryScalarParam param, orlix::TensorData& target);

// g · op(x) for every element: the values, bits included, of the product (g first) of `g` with
// `elementwise_unary(op, param, x)`, made without a tensor of op(x): per block of elements op(x) is formed in
// the thread's scratch and multiplied into the new output at once (one pass over g and x instead of a whole
// intermediate written and read again). Empty, nothing made, unless g and x are of one shape, x a dense run and g
// a dense run or one element repeated (a gradient spread by a sum).
std::optional<orlix::TensorData> product_with_unary(const orlix::TensorData& g, UnaryOp op, UnaryScalarParam param,
                                                    const orlix::TensorData& x);

// The same products p stored into `target` (one element per element of x, row-major) as `how` says: 0.0 + p or
// target + p, so a gradient slot's value takes them in the same pass. False, nothing written, where
// `product_with_unary` would make nothing or `target` has another length.
bool product_with_unary_into(const orlix::TensorData& g, UnaryOp op, UnaryScalarParam param,
                             const orlix::TensorData& x, std::span<double> target, GradStore how);

// g · b for every element (g first, the bits of the element-wise product of the two), stored into `target` as
// `how` says, a block at a time through the thread's scratch. False, nothing written, unless g and b are of one
// shape, b a dense run and g a dense run or one element repeated, and `target` holds one element per element of b.
// Runs on the calling thread, as the element-wise products and sums of operands that fit the last-level cache do.
bool product_into(const orlix::TensorData& g, const orlix::TensorData& b, std::span<double> target, GradStore how);

}  // namespace orlix_ops
