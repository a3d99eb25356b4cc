// Einstein summation over one or two tensors, for a fixed set of equations.
//
// Recognised (after trimming white space around the whole equation, each operand subscript and the output):
//   one operand   "ij->ji", any transpose of the last two axes ("abc->acb", ...), the trace "ii->";
//   two operands  "i,i->" (dot product), "i,j->ij", "ij,j->i", "ij,kj->ik", "ij,jk->ik" (the matrix product),
//                 "bi,bj->bij", "bij,bjk->bik", "bik,bk->bi".
// Letters are matched literally: "ab,bc->ac" is a different, unsupported equation. Computed patterns run one
// scalar loop on the calling thread with one accumulator per result element (s = +0.0, then s += x * y with
// the index ascending), so results are reproducible to the bit. The trace and the dot product return shape [1].
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

struct EinsumEquation {
  std::vector<std::string_view> inputs;  // at least one entry; entries may be empty
  std::string_view output;               // empty when the equation has no arrow
};

// Splits an equation at the first "->" and the left part at every comma, trimming Unicode white space around
// the whole text and each piece. Never fails; the views point into `subscript`.
EinsumEquation einsum_parse(std::string_view subscript);

// `text` without the Unicode white space at both ends, and its code points (a byte that starts no valid UTF-8
// sequence counts as one unit equal to no character).
std::string_view einsum_trim(std::string_view text);
std::u32string einsum_code_points(std::string_view text);

// Evaluates a recognised equation. Failures: the equality check "einsum: subscript has {} operand(s) but {}
// tensor(s) provided", "einsum: unsupported single-operand pattern '{}'", "einsum: unsupported pattern '{}'"
// (the equation as passed), the rank and extent checks of each pattern, "orlix-zuna permute validation failed".
orlix::TensorData einsum(std::string_view subscript, const std::vector<const orlix::TensorData*>& operands);

}  // namespace orlix_ops
