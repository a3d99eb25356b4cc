#include "autograd/ops/reduction/variance.hpp"

#include <algorithm>
#include <string>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/reduction/detail/lanes.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "base/failure.hpp"
#include "ops/backend.hpp"

namespace orlix_autograd {

namespace {

using detail::Lanes;

// The divisor, a constant without grad slot.
Var divisor(std::uint64_t count) { return Var(TensorData::scalar(static_cast<double>(count))); }

// The variance along `axis` without a graph, in one pass over the values after the mean: blocks of lanes square
// their deviations into a cache-sized scratch and reduce it with the same axis reduction, so every lane adds the
// same terms in the same order as the recorded steps (x − m, its square, the sum along the axis, the division).
TensorData variance_along(const TensorData& x, const TensorData& mean, std::size_t axis, double count) {
  ShapeVec shape = x.shape();
  shape[axis] = 1;
  TensorData out = TensorData::uninit(shape);
  if (out.numel() == 0) return out;
  const detail::Dense xd(x), md(mean);
  const std::span<const double> xv = xd.values(), mv = md.values();
  const std::span<double> ov = out.mut_elements();
  const Lanes lanes = Lanes::of(x.shape(), axis);
  const std::uint64_t block = lanes.extent * lanes.inner;
  const std::uint64_t rows = std::max<std::uint64_t>(1, 65'536 / std::max<std::uint64_t>(block, 1));
  detail::for_item_ranges(lanes.outer, xv.size(), [&](std::uint64_t o0, std::uint64_t o1) {
    for (std::uint64_t o = o0; o < o1; o += rows) {
      const std::uint64_t nb = std::min(rows, o1 - o);
      TensorData q = TensorData::uninit(ShapeVec{nb, lanes.extent, lanes.inner});
      const std::span<double> qv = q.mut_elements();
      for (std::uint64_t b = 0; b < nb; ++b) {
        const double* m = mv.data() + (o + b) * lanes.inner;
        const double* xr = xv.data() + (o + b) * block;
        double* qr = qv.data() + b * block;
        for (std::uint64_t k = 0; k < lanes.extent; ++k)
          for (std::uint64_t j = 0; j < lanes.inner; ++j) {
            const double d = xr[k * lanes.inner + j] - m[j];
            qr[k * lanes.inner + j] = d * d;
          }
      }
      const TensorData sums = orlix_ops::sum_axis_keepdim(q, 1);
      const std::span<const double> sv = sums.as_slice();
      for (std::uint64_t i = 0; i < sv.size(); ++i) ov[o * lanes.inner + i] = sv[i] / count;
    }
  });
  return out;
}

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
  if (!orlix::should_record({&input})) {
    TensorData v = variance_along(x, m.data, axis, static_cast<double>(extent - u));
    return {Var(std::move(v)), std::move(m)};
  }
  const Var d = sub(input, m);
  const Var s = sum_axis(mul(d, d), axis);
  Var v = div(s, divisor(extent - u));
  return {std::move(v), std::move(m)};
}

}  // namespace orlix_autograd
