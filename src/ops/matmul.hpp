// Matrix products of the CPU backend.
//
// The last two axes of an operand are the matrix, the ones before are batch axes. With two axes each, operands
// are read through their own layouts (any strides and offset). With more, every operand is read as dense
// row-major from its element offset (batch item i of an operand with more than one item starts
// i x rows x columns elements later); callers hand dense operands to the batched form. Batch counts broadcast
// only as whole counts (equal, or one of them 1), never axis by axis.
#pragma once

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

// A x B in a new dense tensor: batch axes then [m, n]. Failures: "matmul: A must be ≥ 2-D, got {}-D",
// "matmul: B must be ≥ 2-D, got {}-D", the equality check "matmul: inner dimension mismatch: {} vs {}",
// "matmul: batch dimensions not broadcastable: {} vs {}", the equality check "matmul: non-singleton batch
// dimensions must match exactly", "orlix-zuna matmul failed: <error>" and "orlix-zuna batched matmul failed:
// <error>".
orlix::TensorData matmul(const orlix::TensorData& a, const orlix::TensorData& b);

// `matmul` of the operands' dense row-major copies (an operand that is dense already is used as it is): the
// same result, bits and failures, without copying an operand that the product can read as it lies.
orlix::TensorData matmul_of_dense_copies(const orlix::TensorData& a, const orlix::TensorData& b);

// Whether `matmul(a, b)` forms every element by adding its terms into +0.0 (never -0.0 nor a signalling NaN, so
// a gradient cell may take the product without adding it into zeros first). False for products whose sums start
// from a product (a row-major A with a column-major B) and whenever that cannot be told.
bool matmul_sums_into_zeros(const orlix::TensorData& a, const orlix::TensorData& b);

// C += A x B in C's own storage (copied first when shared). The two-axis form reads C through its layout; the
// batched form needs only C's element count to be b x m x n and writes it row-major from C's offset. Failures
// as `matmul` with the prefix "matmul_accumulate", plus the equality check "matmul_accumulate: output element
// count must match batched product"; kernel errors are "orlix-zuna matmul_accumulate failed: <error>" and
// "orlix-zuna batched_matmul_accumulate failed: <error>" (items before the failing one stay added).
void matmul_accumulate(const orlix::TensorData& a, const orlix::TensorData& b, orlix::TensorData& c);

}  // namespace orlix_ops
