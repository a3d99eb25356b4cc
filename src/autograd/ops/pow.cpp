// pow: integral exponents by magnitude and sign, exp(e x log x) for the rest.
//
// The integral path works on the flat elements in row-major order (a dense copy when the input is not dense at
// offset 0) and is a plain serial loop. A count in the 32-bit signed range is raised by repeated squaring; a
// larger one by the C library's pow of the magnitude (repeated squaring would multiply each rounding error by
// the count), the sign coming from the count's parity, so a negative base keeps its mathematical power.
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

// Sized by the operand: a refusal fails the call instead of ending the process.
using Buffer = std::vector<double, dwellmire::BufferStdAllocator<double>>;

// |b|^k for a whole count k >= 1: repeated squaring when the exponent's count is in the 32-bit signed range
// (`squaring`), else the C library's pow.
double power_of_abs(double b, double k, bool squaring) {
  if (squaring) return repeated_squaring(std::fabs(b), static_cast<std::uint64_t>(k));
  return std::pow(std::fabs(b), k);
}

bool is_odd(double k) { return std::fmod(k, 2.0) == 1.0; }

bool is_integral(double e) { return std::isfinite(e) && std::trunc(e) == e; }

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
  TensorData out;
  if (count == 0 || !is_integral(exponent)) {
    const TensorData l = un(UnaryOp::Log, x);
    out = un(UnaryOp::Exp, mul(k(exponent, l), l));
  } else {
    const TensorData xf = flat(x);
    const std::span<const double> v = xf.as_slice();
    Buffer r(v.size());
    const double e = exponent;
    const double mag = std::fabs(e);
    const bool odd = is_odd(mag);
    const bool squaring = pow_integer_count(e).has_value();
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double vi = v[i];
      if (e == 0) {
        r[i] = 1.0;
      } else if (vi == 0.0) {
        r[i] = e > 0 ? 0.0 : std::numeric_limits<double>::infinity();
      } else {
        const double p = power_of_abs(vi, mag, squaring);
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
  if (!is_integral(e)) {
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
  // The counts n - 1 (n >= 2) and 1 - n (n <= -1) have the parity opposite to n's, also beyond 2^53 where
  // e - 1 is not representable.
  const bool odd_minus_one = !is_odd(std::fabs(e));
  const bool squaring = pow_integer_count(e).has_value();
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double vi = v[i];
    if (e == 0) {
      c[i] = 0.0;
    } else if (e == 1) {
      c[i] = h[i] * e;
    } else if (vi == 0.0) {
      c[i] = 0.0;
    } else if (e >= 2) {
      const double p = power_of_abs(vi, e - 1.0, squaring);
      const double s = (odd_minus_one && vi < 0.0) ? -e : e;
      c[i] = (s * p) * h[i];
    } else {
      double p = power_of_abs(vi, 1.0 - e, squaring);
      if (odd_minus_one && vi < 0.0) p = -p;
      c[i] = (e / p) * h[i];
    }
  }
  add_into(*slot, with_shape_of(x, c));
}

}  // namespace orlix_autograd
