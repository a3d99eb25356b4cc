// The backward of the matrix-product node, shared by `BinaryNode`.
#pragma once

#include "autograd/var.hpp"

namespace orlix_autograd::detail {

// Adds dA = G x Bᵀ into `slot_a` and dB = Aᵀ x G into `slot_b` (either may be null), each summed over the batch
// items its operand was broadcast across and shaped as that operand. `a` and `b` are the operands in the form
// the forward multiplied (dense, from their element offsets, when they have batch axes). Both contributions are
// computed before either is added.
void matmul_backward(const orlix::TensorData& a, const orlix::TensorData& b, const orlix::TensorData& grad,
                     orlix::GradCell* slot_a, orlix::GradCell* slot_b);

}  // namespace orlix_autograd::detail
