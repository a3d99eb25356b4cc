#include "autograd/ops/shape/einsum.hpp"

#include <string>
#include <vector>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "autograd/ops/shape/all.hpp"
#include "base/failure.hpp"
#include "ops/einsum.hpp"

namespace orlix_autograd {

namespace {

using u64 = std::uint64_t;

// Rank check of one operand: an equality check reporting the actual rank and the required one.
void require_rank(const Var& v, std::size_t rank, const std::string& message) {
  if (v.data.rank() != rank)
    orlix::equality_failure(message, std::to_string(v.data.rank()), std::to_string(rank));
}

// The whole range of every axis of `v` except axis 0, which takes [b, b + 1).
std::vector<orlix::AxisRange> batch_entry(const Var& v, u64 b) {
  std::vector<orlix::AxisRange> ranges(v.data.rank());
  for (std::size_t i = 0; i < ranges.size(); ++i) ranges[i] = {0, v.data.shape()[i]};
  ranges[0] = {b, b + 1};
  return ranges;
}

// The extents "bij,bjk->bik" ties together, checked before anything is read, with the matrix product's own
// messages and in its order: the summed j of both operands must agree; the batch extents must agree or one of them
// be 1, which then stands for every batch entry of the other (as the matrix product broadcasts it). Without this
// check a longer y would be used only in part, and a shorter one would fail half-way through the batch.
// Returns the batch count of the result.
u64 batched_product_batches(const Var& x, const Var& y) {
  const u64 j = x.data.shape()[2], j2 = y.data.shape()[1];
  if (j != j2) {
    const std::string l = std::to_string(j), r = std::to_string(j2);
    orlix::equality_failure("matmul: inner dimension mismatch: " + l + " vs " + r, l, r);
  }
  const u64 bx = x.data.shape()[0], by = y.data.shape()[0];
  if (bx != 1 && by != 1 && bx != by)
    orlix::invariant_failure("matmul: batch dimensions not broadcastable: " + std::to_string(bx) + " vs " +
                             std::to_string(by));
  return bx == 1 ? by : bx;
}

// "bij,bjk->bik": one matrix product per batch entry, concatenated; an operand of batch extent 1 gives its one entry
// to every product. When nothing records, the batched matrix product computes the same entries in one call (each
// batch entry's product is the one a two-dimensional product gives, to the bit).
Var batched_product(const Var& x, const Var& y) {
  const u64 batches = batched_product_batches(x, y);
  if (!orlix::should_record({&x, &y}) && batches > 0) return matmul(x, y);
  const bool x_one = x.data.shape()[0] == 1, y_one = y.data.shape()[0] == 1;
  std::vector<Var> products;
  products.reserve(batches);
  for (u64 b = 0; b < batches; ++b) {
    const Var xb = squeeze(slice(x, batch_entry(x, x_one ? 0 : b)), 0);
    const Var yb = squeeze(slice(y, batch_entry(y, y_one ? 0 : b)), 0);
    products.push_back(unsqueeze(matmul(xb, yb), 0));
  }
  return cat(products, 0);
}

Var backend(std::string_view subscript, std::span<const Var> operands) {
  std::vector<const TensorData*> data;
  for (const Var& v : operands) data.push_back(&v.data);
  return Var(orlix_ops::einsum(subscript, data));
}

Var single(std::string_view text, std::string_view a, std::string_view o, std::span<const Var> operands) {
  const Var& x = operands[0];
  if (a == "ij" && o == "ji") {
    require_rank(x, 2, "einsum ij->ji: requires 2-D input");
    return permute(x, std::vector<u64>{1, 0});
  }
  if (x.data.rank() >= 2) {
    // The last two letters exchanged: the last two axes of x exchanged, whatever its rank.
    std::u32string swapped = orlix_ops::einsum_code_points(a);
    const std::u32string out = orlix_ops::einsum_code_points(o);
    if (swapped.size() == out.size() && swapped.size() >= 2) {
      std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
      if (swapped == out) {
        const std::size_t r = x.data.rank();
        std::vector<u64> perm(r);
        for (std::size_t i = 0; i < r; ++i) perm[i] = i;
        std::swap(perm[r - 1], perm[r - 2]);
        return permute(x, perm);
      }
    }
  }
  if (a == "ii" && o.empty()) {
    require_rank(x, 2, "einsum ii->: requires 2-D input");
    return backend("ii->", operands);
  }
  orlix::invariant_failure("einsum: unsupported single-operand pattern '" + std::string(text) + "'");
}

Var pair(std::string_view text, std::string_view a, std::string_view b, std::string_view o,
         std::span<const Var> operands) {
  const Var& x = operands[0];
  const Var& y = operands[1];
  if (a == "ij" && b == "jk" && o == "ik") {
    require_rank(x, 2, "einsum ij,jk->ik: a must be 2-D");
    require_rank(y, 2, "einsum ij,jk->ik: b must be 2-D");
    return matmul(x, y);
  }
  if (a == "ij" && b == "j" && o == "i") {
    require_rank(x, 2, "einsum ij,j->i: a must be 2-D");
    require_rank(y, 1, "einsum ij,j->i: b must be 1-D");
    const Var column = reshape_vec(y, {y.data.shape()[0], 1});
    return squeeze(matmul(x, column), 1);
  }
  if (a == "bij" && b == "bjk" && o == "bik") {
    require_rank(x, 3, "einsum bij,bjk->bik: a must be 3-D");
    require_rank(y, 3, "einsum bij,bjk->bik: b must be 3-D");
    return batched_product(x, y);
  }
  if (a == "i" && b == "i" && o.empty()) return sum(mul(x, y));
  if (a == "i" && b == "j" && o == "ij") {
    if (x.data.rank() == 0 || y.data.rank() == 0)
      orlix::invariant_failure("index out of bounds: the len is 0 but the index is 0");
    const u64 rows = x.data.shape()[0], cols = y.data.shape()[0];
    const Var column = broadcast_to(unsqueeze(x, 1), ShapeVec{rows, cols});
    const Var row = broadcast_to(unsqueeze(y, 0), ShapeVec{rows, cols});
    return mul(column, row);
  }
  return backend(text, operands);
}

}  // namespace

Var einsum(std::string_view subscript, std::span<const Var> operands) {
  const std::string_view text = orlix_ops::einsum_trim(subscript);
  const orlix_ops::EinsumEquation eq = orlix_ops::einsum_parse(subscript);
  if (eq.inputs.size() != operands.size()) {
    const std::string l = std::to_string(eq.inputs.size()), r = std::to_string(operands.size());
    orlix::equality_failure("einsum: subscript has " + l + " operand(s) but " + r + " Var(s) provided", l, r);
  }
  if (operands.size() == 1) return single(text, eq.inputs[0], eq.output, operands);
  if (operands.size() != 2)
    orlix::invariant_failure("assertion `left == right` failed\n  left: " + std::to_string(operands.size()) +
                             "\n right: 2");
  return pair(text, eq.inputs[0], eq.inputs[1], eq.output, operands);
}

Var einsum3(std::string_view subscript, std::span<const Var> operands) {
  if (operands.size() != 3) return einsum(subscript, operands);
  const std::string_view text = orlix_ops::einsum_trim(subscript);
  std::string_view pairwise;
  if (text == "ij,jk,kl->il") {
    pairwise = "ij,jk->ik";
  } else if (text == "bij,bjk,bkl->bil") {
    pairwise = "bij,bjk->bik";
  } else {
    orlix::invariant_failure("einsum3: unsupported 3-operand pattern '" + std::string(subscript) + "'");
  }
  const Var first = einsum(pairwise, operands.subspan(0, 2));
  const Var second[2] = {first, operands[2]};
  return einsum(pairwise, second);
}

}  // namespace orlix_autograd
