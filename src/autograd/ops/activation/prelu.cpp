#include "autograd/ops/activation/prelu.hpp"

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/select.hpp"
#include "autograd/ops/shape/slice.hpp"
#include "autograd/ops/unary.hpp"
#include "base/failure.hpp"

namespace orlix_autograd {

Var prelu(const Var& input, const Var& weight) {
  if (weight.data.rank() == 0) orlix::invariant_failure("index out of bounds: the len is 0 but the index is 0");
  const std::uint64_t channels = weight.data.shape()[0];
  const std::size_t rank = input.data.rank();
  Var w = weight;
  if (rank > 2 && channels > 1) {
    // [C] -> [1, C, 1, ..., 1] of the input's rank, by differentiable views.
    w = unsqueeze(w, 0);
    while (w.data.rank() < rank) w = unsqueeze(w, w.data.rank());
  }
  const Var positive = relu(input);
  const Var scaled = mul(w, input);
  return where_cond(positive, input, scaled);
}

}  // namespace orlix_autograd
