#include "autograd/ops/reduction/norm.hpp"

#include <cmath>
#include <string>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/reduction/detail/lanes.hpp"
#include "autograd/ops/unary.hpp"
#include "base/diag.hpp"
#include "base/failure.hpp"
#include "ops/reduce_all.hpp"

namespace orlix_autograd {

namespace {

using detail::Lanes;

// sign(x) · |x|^(p−1) · c, for x not 0 (NaN counts as not 0).
inline double p_norm_term(double x, double p, double c) {
  const double t = std::pow(std::fabs(x), p - 1.0) * c;
  return x > 0.0 ? t : -t;
}

}  // namespace

Var norm_l2(const Var& input) {
  const double n = orlix_ops::norm_l2(input.data);
  return orlix::record_node<L2NormPayload>("norm", TensorData::scalar(n), {&input}, [&](const TensorData& out) {
    return L2NormPayload{input.data, out};
  });
}

void L2NormPayload::backward(const TensorData& grad, const orlix::BackwardContext& ctx) const {
  const double g = detail::Dense(grad).values()[0];
  const double n = detail::Dense(saved_output).values()[0];
  const double q = g / n;
  const detail::Dense x(saved_input);
  const std::span<const double> xv = x.values();
  TensorData out = TensorData::uninit(saved_input.shape());
  const std::span<double> ov = out.mut_elements();
  for (std::size_t i = 0; i < xv.size(); ++i) ov[i] = q * xv[i];
  ctx.add(0, out);
}

Var vector_norm(const Var& input, double p) {
  const detail::Dense x(input.data);
  double base = 0.0;
  for (double v : x.values()) base = base + std::pow(std::fabs(v), p);
  const double n = std::pow(base, 1.0 / p);
  return orlix::record_node<PNormPayload>("norm_p", TensorData::scalar(n), {&input}, [&](const TensorData&) {
    return PNormPayload{input.data, p, n};
  });
}

void PNormPayload::backward(const TensorData& grad, const orlix::BackwardContext& ctx) const {
  const double g = detail::Dense(grad).values()[0];
  const detail::Dense x(saved_input);
  const std::span<const double> xv = x.values();
  TensorData out = TensorData::zeros(saved_input.shape());
  const std::span<double> ov = out.mut_elements();
  if (norm_value != 0.0) {
    const double c = g * std::pow(norm_value, 1.0 - ord);
    for (std::size_t i = 0; i < xv.size(); ++i)
      if (xv[i] != 0.0) ov[i] = p_norm_term(xv[i], ord, c);
  }
  ctx.add(0, out);
}

Var norm_p_axis(const Var& input, double p, std::size_t axis) {
  const TensorData& x = input.data;
  if (axis >= x.rank()) orlix::invariant_failure("norm_p_axis: axis " + std::to_string(axis) + " out of bounds");
  if (x.shape()[axis] == 0) {
    orlix::invariant_failure("norm_p_axis: axis " + std::to_string(axis) + " has zero elements");
  }
  if (!(std::isfinite(p) && p > 0.0)) {
    std::string m = "norm_p_axis: ord must be a finite positive number, got ";
    orlix::diag_append_f64(m, p);
    orlix::invariant_failure(std::move(m));
  }
  const detail::Dense dense(x);
  const std::span<const double> xv = dense.values();
  ShapeVec shape = x.shape();
  shape[axis] = 1;
  TensorData out = TensorData::uninit(std::move(shape));
  const std::span<double> ov = out.mut_elements();
  const Lanes lanes = Lanes::of(x.shape(), axis);
  const double root = 1.0 / p;
  detail::for_item_ranges(lanes.outer, xv.size(), [&](std::uint64_t o0, std::uint64_t o1) {
    for (std::uint64_t o = o0; o < o1; ++o) {
      // Every lane of the block sums along the axis in order; the block advances along the contiguous inner index.
      double* base = ov.data() + o * lanes.inner;
      for (std::uint64_t j = 0; j < lanes.inner; ++j) base[j] = 0.0;
      for (std::uint64_t k = 0; k < lanes.extent; ++k) {
        const double* row = xv.data() + lanes.first(o, 0) + k * lanes.inner;
        for (std::uint64_t j = 0; j < lanes.inner; ++j) base[j] = base[j] + std::pow(std::fabs(row[j]), p);
      }
      for (std::uint64_t j = 0; j < lanes.inner; ++j) base[j] = std::pow(base[j], root);
    }
  });
  return orlix::record_node<PNormAxisPayload>("norm_p_axis", std::move(out), {&input}, [&](const TensorData& r) {
    return PNormAxisPayload{x, r, p, axis};
  });
}

void PNormAxisPayload::backward(const TensorData& grad, const orlix::BackwardContext& ctx) const {
  const detail::Dense xd(saved_input);
  const detail::Dense nd(saved_output);
  const detail::Dense gd(grad);
  const std::span<const double> x = xd.values(), n = nd.values(), g = gd.values();
  TensorData out = TensorData::zeros(saved_input.shape());
  const std::span<double> ov = out.mut_elements();
  const Lanes lanes = Lanes::of(saved_input.shape(), axis);
  detail::for_item_ranges(lanes.outer, x.size(), [&](std::uint64_t o0, std::uint64_t o1) {
    for (std::uint64_t o = o0; o < o1; ++o) {
      for (std::uint64_t j = 0; j < lanes.inner; ++j) {
        const std::uint64_t r = o * lanes.inner + j;
        if (n[r] == 0.0 || g[r] == 0.0) continue;
        const double c = std::pow(n[r], 1.0 - ord) * g[r];
        for (std::uint64_t k = 0; k < lanes.extent; ++k) {
          const std::uint64_t i = lanes.first(o, j) + k * lanes.inner;
          if (x[i] != 0.0) ov[i] = p_norm_term(x[i], ord, c);
        }
      }
    }
  });
  ctx.add(0, out);
}

Var normalize(const Var& input, double p, std::size_t dim, double eps) {
  const Var n = norm_p_axis(input, p, dim);
  const Var s1(TensorData::scalar(eps));
  const Var s2(TensorData::scalar(eps));
  const Var den = add(relu(sub(n, s1)), s2);
  return div(input, den);
}

}  // namespace orlix_autograd
