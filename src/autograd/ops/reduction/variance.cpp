#include "autograd/ops/reduction/variance.hpp"

#include <string>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "base/failure.hpp"

namespace orlix_autograd {

namespace {

// The divisor, a constant without grad slot.
Var divisor(std::uint64_t count) { return Var(TensorData::scalar(static_cast<double>(count))); }

}  // namespace

std::pair<Var, Var> var_mean(const Var& input, bool unbiased) {
  const TensorData& x = input.data;
  const std::uint64_t n = x.numel();
  const std::uint64_t u = unbiased ? 1 : 0;
  if (x.rank() >= 1 && n == 0) orlix::invariant_failure("var_mean: empty tensor has no variance");
  if (n == u) orlix::invariant_failure("var_mean: unbiased variance of a single element divides by zero");
  Var m = mean(input);
  // The deviations are taken in the input's own shape: their row-major sum is the one of the flattened values.
  const Var d = sub(input, m);
  const Var s = sum(mul(d, d));
  Var v = div(s, divisor(n - u));
  return {std::move(v), std::move(m)};
}

std::pair<Var, Var> var_mean_axis(const Var& input, std::size_t axis, bool unbiased) {
  const TensorData& x = input.data;
  if (axis >= x.rank()) {
    orlix::invariant_failure("var_mean_axis: axis " + std::to_string(axis) + " out of range for rank " +
                             std::to_string(x.rank()));
  }
  const std::uint64_t extent = x.shape()[axis];
  const std::uint64_t u = unbiased ? 1 : 0;
  if (extent <= u || extent == 0) {
    orlix::invariant_failure("var_mean_axis: unbiased variance along axis " + std::to_string(axis) + " of extent " +
                             std::to_string(extent) + " divides by zero");
  }
  Var m = mean_axis(input, axis);
  const Var d = sub(input, m);
  const Var s = sum_axis(mul(d, d), axis);
  Var v = div(s, divisor(extent - u));
  return {std::move(v), std::move(m)};
}

}  // namespace orlix_autograd
