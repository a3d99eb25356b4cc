// Differentiable Einstein summation over a fixed table of subscripts, each composed of recorded forwards
// (permute, reshape, slice, squeeze, unsqueeze, broadcast_to, matmul, mul, sum, cat); no node of its own. The
// trace "ii->" and the two-operand subscripts outside the table go to the backend's einsum and carry no gradient.
#pragma once

#include <span>
#include <string_view>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// One or two operands. The text is trimmed (Unicode white space), split at the first "->" and at every ','; each
// piece is trimmed. Failures: the equality check "einsum: subscript has {} operand(s) but {} Var(s) provided",
// "einsum: unsupported single-operand pattern '{}'", the rank checks of each pattern ("einsum ij,jk->ik: a must
// be 2-D", ...), the composed forwards' own failures and the backend's ("einsum: unsupported pattern '{}'").
// "bij,bjk->bik" checks its tied extents before reading anything, with the matrix product's messages: "matmul:
// inner dimension mismatch: {} vs {}" for j, then "matmul: batch dimensions not broadcastable: {} vs {}"; a batch
// extent of 1 is broadcast over the other operand's batch.
Var einsum(std::string_view subscript, std::span<const Var> operands);

// Exactly three operands: the chains "ij,jk,kl->il" and "bij,bjk,bkl->bil" as two two-operand products (the text
// trimmed at both ends only); anything else fails with "einsum3: unsupported 3-operand pattern '{}'" (the text as
// given). Another number of operands goes to `einsum` unchanged.
Var einsum3(std::string_view subscript, std::span<const Var> operands);

}  // namespace orlix_autograd
