// pow: repeated squaring for integral exponents, exp(e x log x) for the rest.
//
// The integral path works on the flat elements in row-major order (a dense copy when the input is not dense at
// offset 0) and is a plain serial loop. Its count is a 32-bit signed integer: integral exponents beyond that
// range go through the general path instead of being wrapped into a different count.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "autograd/ops/clamp_pow.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/record.hpp"

namespace orlix_autograd {

using namespace steps;

namespace {

// b^k for b >= 0 (or NaN) and k >= 1, multiplying in exactly this order.
double repeated_squaring(double b, std::uint64_t k) {
  double acc = 1.0;
  while (k != 0) {
    if ((k & 1) != 0) acc = acc * b;
    b = b * b;
    k >>= 1;
  }
  return acc;
}

// The flat elements as a one-axis tensor: the value itself when dense row-major at offset 0, else a dense
// copy; ranks outside 1 to 6 (rank 0 included) fail in the reshape ("orlix-zuna reshape validation failed").
TensorData flat(const TensorData& t) {
  const TensorData dense = t.contiguous();
  const std::uint64_t n = dense.numel();
  return dense.reshape_slice(std::span<const std::uint64_t>(&n, 1));
}

using Buffer = std::vector<double, dwellmire::StdAllocator<double>>;

TensorData with_shape_of(const TensorData& like, const Buffer& values) {
  return TensorData::from_vec_shapevec(like.shape(), std::span<const double>(values.data(), values.size()));
}

}  // namespace

std::optional<std::int64_t> pow_integer_count(double exponent) noexcept {
  if (!std::isfinite(exponent) || std::trunc(exponent) != exponent) return std::nullopt;
  if (exponent < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      exponent > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(exponent);
}

Var pow(const Var& input, double exponent) {
  const TensorData& x = input.data;
  const std::uint64_t count = x.numel();
  const std::optional<std::int64_t> n = count > 0 ? pow_integer_count(exponent) : std::nullopt;
  TensorData out;
  if (!n) {
    const TensorData l = un(UnaryOp::Log, x);
    out = un(UnaryOp::Exp, mul(k(exponent, l), l));
  } else {
    const TensorData xf = flat(x);
    const std::span<const double> v = xf.as_slice();
    Buffer r(v.size());
    const std::int64_t e = *n;
    const std::uint64_t mag = static_cast<std::uint64_t>(e < 0 ? -e : e);
    const bool odd = (mag & 1) != 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double vi = v[i];
      if (e == 0) {
        r[i] = 1.0;
      } else if (vi == 0.0) {
        r[i] = e > 0 ? 0.0 : std::numeric_limits<double>::infinity();
      } else {
        const double p = repeated_squaring(std::fabs(vi), mag);
        const bool negate = odd && vi < 0.0;
        r[i] = e > 0 ? (negate ? -p : p) : (negate ? 1.0 / (-p) : 1.0 / p);
      }
    }
    out = with_shape_of(x, r);
  }
  return orlix::record_result(std::move(out), {&input}, [&](const TensorData&, VarList inputs, Arc<GradCell> cell) {
    return Arc<PowNode>::make(x, std::move(inputs), std::move(cell), exponent);
  });
}

void PowNode::backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) {
  GradCell* slot = first_slot(slots);
  if (slot == nullptr) return;
  const TensorData& x = saved_input_;
  if (x.numel() == 0) return;
  const double e = exponent_;
  const TensorData gf = flat(grad);
  const TensorData xf = flat(x);
  const std::optional<std::int64_t> n = pow_integer_count(e);
  if (!n) {
    const TensorData l = un(UnaryOp::Log, x);
    const TensorData a = mul(l, k(-1.0 + e, l));
    const TensorData b = un(UnaryOp::Exp, a);
    const TensorData d = mul(k(e, b), b);
    add_into(*slot, mul(grad, d));
    return;
  }
  const std::span<const double> v = xf.as_slice();
  const std::span<const double> h = gf.as_slice();
  Buffer c(v.size());
  const std::int64_t ni = *n;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double vi = v[i];
    if (ni == 0) {
      c[i] = 0.0;
    } else if (ni == 1) {
      c[i] = h[i] * e;
    } else if (vi == 0.0) {
      c[i] = 0.0;
    } else if (ni >= 2) {
      const std::uint64_t m = static_cast<std::uint64_t>(ni - 1);
      const double p = repeated_squaring(std::fabs(vi), m);
      const double s = ((m & 1) != 0 && vi < 0.0) ? -e : e;
      c[i] = (s * p) * h[i];
    } else {
      const std::uint64_t m = static_cast<std::uint64_t>(1 - ni);
      double p = repeated_squaring(std::fabs(vi), m);
      if ((m & 1) != 0 && vi < 0.0) p = -p;
      c[i] = (e / p) * h[i];
    }
  }
  add_into(*slot, with_shape_of(x, c));
}

}  // namespace orlix_autograd
