// The differentiable matrix product. Records a `BinaryNode` of kind "matmul" (see arithmetic.hpp).
#pragma once

#include "autograd/var.hpp"

namespace orlix_autograd {

// A x B through the backend (last two axes the matrix, leading axes batch axes broadcast as whole counts). An
// operand that is not dense row-major is copied dense first, and the node keeps the operands in that form, so the
// backward can read batched operands directly. The gradients of every product the forward accepts come back in
// the operands' own shapes, summed over the items an operand was broadcast across.
orlix::Var matmul(const orlix::Var& a, const orlix::Var& b);

// A dense row-major copy of `t` with its last two axes swapped (the value itself when that view is already
// dense at offset 0). Rank below 2: "transpose_last2: axis index out of range for a tensor of {} axes".
orlix::TensorData transpose_last2(const orlix::TensorData& t);

}  // namespace orlix_autograd
