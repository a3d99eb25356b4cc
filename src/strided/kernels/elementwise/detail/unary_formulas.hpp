// Element functions of the unary operations, one functor per kernel operation.
//
// Every function is evaluated exactly as written: one IEEE binary64 operation per step, in the written order,
// never fused (the build uses -ffp-contract=off) and never rearranged. Library functions are the platform's
// libm, one call per element, except the error function (see port_erf.hpp). Comparisons are ordered, so a
// NaN takes the branch reached when the tests fail; the per-row comments state what that gives.
//
// `kVectorizable` marks the pure arithmetic/comparison functions: their loops may run several elements per
// step (the compiler's packed compares and selects give the same bits as the scalar evaluation). Functions
// with a library call are evaluated one element at a time.
#pragma once

#include <bit>
#include <cmath>
#include <math.h>  // lgamma_r: the reentrant form keeps the sign of gamma in a local, not a global
#include <cstdint>
#include <limits>
#include <numbers>

#include "strided/kernels/elementwise/detail/port_erf.hpp"
#include "strided/kernels/elementwise/unary_ops.hpp"



namespace zuna::unary_fn {

using P = UnaryParams;

inline constexpr double kInf = std::numeric_limits<double>::infinity();

#define ZUNA_UNARY_FN(Name, form_, vec_, body)                                   \
  struct Name {                                                                  \
    static constexpr UnaryParamForm kForm = UnaryParamForm::form_;               \
    static constexpr bool kVectorizable = vec_;                                  \
    static inline double apply(double x, [[maybe_unused]] const P& p) noexcept { \
      body                                                                       \
    }                                                                            \
  };

inline double sigmoid_of(double x) noexcept { return 1.0 / (std::exp(-x) + 1.0); }
inline double softplus_of(double x) noexcept { return std::log(std::exp(x) + 1.0); }

// A maximum that yields its second operand (+0) on a tie or a NaN: relu(NaN) = relu(-0) = +0.
ZUNA_UNARY_FN(Relu, None, true, { return x > 0.0 ? x : 0.0; })
// Derivative of relu: 0 at 0 and for NaN.
ZUNA_UNARY_FN(Step, None, true, { return 0.0 < x ? 1.0 : 0.0; })
ZUNA_UNARY_FN(Sigmoid, None, false, { return sigmoid_of(x); })
// x is the saved sigmoid output.
ZUNA_UNARY_FN(SigmoidBackward, None, true, { return (1.0 - x) * x; })
ZUNA_UNARY_FN(Tanh, None, false, { return std::tanh(x); })
// x is the saved tanh output.
ZUNA_UNARY_FN(TanhBackward, None, true, { return 1.0 - x * x; })
ZUNA_UNARY_FN(Gelu, None, false, {
  return (detail::port_erf(x * 0.7071067811865476) + 1.0) * (x * 0.5);
})
ZUNA_UNARY_FN(GeluBackward, None, false, {
  return std::exp(0.0 - (x * x) * 0.5) * x * 0.3989422804014327 +
         (detail::port_erf(x * 0.7071067811865476) + 1.0) * 0.5;
})
ZUNA_UNARY_FN(Sin, None, false, { return std::sin(x); })
ZUNA_UNARY_FN(Cos, None, false, { return std::cos(x); })
ZUNA_UNARY_FN(Exp, None, false, { return std::exp(x); })
ZUNA_UNARY_FN(Log, None, false, { return std::log(x); })
ZUNA_UNARY_FN(Erf, None, false, { return detail::port_erf(x); })
ZUNA_UNARY_FN(Erfc, None, false, { return std::erfc(x); })
ZUNA_UNARY_FN(Lgamma, None, false, {
  int sign_of_gamma;
  return ::lgamma_r(x, &sign_of_gamma);
})
ZUNA_UNARY_FN(Tan, None, false, { return std::tan(x); })
ZUNA_UNARY_FN(Asin, None, false, { return std::asin(x); })
ZUNA_UNARY_FN(Acos, None, false, { return std::acos(x); })
ZUNA_UNARY_FN(Atan, None, false, { return std::atan(x); })
ZUNA_UNARY_FN(Sinh, None, false, { return std::sinh(x); })
ZUNA_UNARY_FN(Cosh, None, false, { return std::cosh(x); })
ZUNA_UNARY_FN(Log2, None, false, { return std::log2(x); })
ZUNA_UNARY_FN(Log10, None, false, { return std::log10(x); })
ZUNA_UNARY_FN(Exp2, None, false, { return std::exp2(x); })
// Not the library's atanh: this formula is the defined result.
ZUNA_UNARY_FN(Atanh, None, false, { return std::log1p((x + x) / (1.0 - x)) * 0.5; })
// Built from hypot and log1p on |x|; the sign of x (also of +-0 and +-inf) is put back at the end. From
// |x| of about 8.99e307 on the inner sum (about 2|x|) overflows although asinh is finite; there, and only
// there, it is log(2|x|), taken as log(|x|) + log(2) (the terms dropped are below 1e-615).
ZUNA_UNARY_FN(Asinh, None, false, {
  const double a = std::fabs(x);
  const double r = 1.0 / a;
  const double s = a / (std::hypot(1.0, r) + r) + a;
  const double m = s == kInf ? std::log(a) + std::numbers::ln2 : std::log1p(s);
  return std::copysign(m, x);
})
// Below 1 (an ordered test, so not for NaN) the default quiet NaN; otherwise log(x + sqrt(x+1)*sqrt(x-1)).
// From x of about 8.99e307 on that sum (about 2x) overflows although acosh is finite; there, and only there,
// it is log(2x), taken as log(x) + log(2) (the terms dropped are below 1e-615).
ZUNA_UNARY_FN(Acosh, None, false, {
  if (x < 1.0) return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
  const double a = x + (-1.0);
  const double b = x + 1.0;
  const double r = std::sqrt(b) * std::sqrt(a);
  const double s = x + r;
  return s == kInf ? std::log(x) + std::numbers::ln2 : std::log(s);
})
ZUNA_UNARY_FN(Expm1, None, false, { return std::expm1(x); })
ZUNA_UNARY_FN(Log1p, None, false, { return std::log1p(x); })
// A subtraction from +0, not a sign flip: both zeros give +0.
ZUNA_UNARY_FN(Neg, None, true, { return 0.0 - x; })
// Sign bit cleared, also for -0 and NaN.
ZUNA_UNARY_FN(Abs, None, true, { return std::fabs(x); })
ZUNA_UNARY_FN(Sqrt, None, true, { return std::sqrt(x); })
ZUNA_UNARY_FN(Silu, None, false, {
  const double s = sigmoid_of(x);
  return s * x;
})
ZUNA_UNARY_FN(SiluBackward, None, false, {
  const double s = sigmoid_of(x);
  return ((1.0 - s) * x + 1.0) * s;
})
// Softplus without a shortcut for large x, as written.
ZUNA_UNARY_FN(Mish, None, false, { return std::tanh(softplus_of(x)) * x; })
ZUNA_UNARY_FN(MishBackward, None, false, {
  const double t = std::tanh(softplus_of(x));
  const double s = sigmoid_of(x);
  return ((1.0 - t * t) * x) * s + t;
})
// x >= 0 keeps x (so -0 stays -0); NaN takes the exponential branch and stays NaN.
ZUNA_UNARY_FN(Elu, None, false, { return x >= 0.0 ? x : std::exp(x) - 1.0; })
ZUNA_UNARY_FN(EluBackward, None, false, { return x >= 0.0 ? 1.0 : std::exp(x); })
// Where exp(x) overflows (x above about 709.78, and +inf) log(exp(x) + 1) is x to the last bit (the rest is
// below 1e-308), so x is the result there; everywhere else the formula as written.
ZUNA_UNARY_FN(Softplus, None, false, {
  const double e = std::exp(x);
  return e == kInf ? x : std::log(e + 1.0);
})
// 0.7978845608 is the ten-decimal constant of the formula, not sqrt(2/pi).
ZUNA_UNARY_FN(GeluTanh, None, false, {
  double c = x * 0.044715;
  c = c * x;
  c = c * x;
  const double u = (c + x) * 0.7978845608;
  return (std::tanh(u) + 1.0) * (x * 0.5);
})
ZUNA_UNARY_FN(GeluTanhBackward, None, false, {
  double c = x * 0.044715;
  c = c * x;
  c = c * x;
  const double u = (c + x) * 0.7978845608;
  const double t = std::tanh(u);
  const double q = (x * 0.134145) * x;
  const double a = (t + 1.0) * 0.5;
  const double b = (q + 1.0) * 0.7978845608;
  const double w = (1.0 - t * t) * (x * 0.5);
  return b * w + a;
})
// x >= 0 keeps x (-0 stays -0); NaN gives slope * NaN.
ZUNA_UNARY_FN(LeakyRelu, F64, true, { return x >= 0.0 ? x : p.a * x; })
// 0 and NaN give the slope, bit for bit.
ZUNA_UNARY_FN(LeakyReluBackward, F64, true, { return 0.0 < x ? 1.0 : p.a; })
// Lower test first; NaN passes both tests unchanged; a bound equal to x returns x itself.
ZUNA_UNARY_FN(Hardtanh, PairF64, true, { return x < p.a ? p.a : (p.b < x ? p.b : x); })
ZUNA_UNARY_FN(HardtanhBackward, PairF64, true, { return (p.a < x && x < p.b) ? 1.0 : 0.0; })
// Divides by 6 (not a multiplication by 1/6) and clamps the sum; NaN passes.
ZUNA_UNARY_FN(Hardsigmoid, None, true, {
  const double y = x / 6.0 + 0.5;
  return y < 0.0 ? 0.0 : (y > 1.0 ? 1.0 : y);
})
ZUNA_UNARY_FN(HardsigmoidBackward, None, true, { return std::fabs(x) < 3.0 ? 0.16666666666666666 : 0.0; })
ZUNA_UNARY_FN(Hardswish, None, true, {
  const double r = x + 3.0;
  const double c = r < 0.0 ? 0.0 : (r > 6.0 ? 6.0 : r);
  return (x * c) / 6.0;
})
// NaN fails both tests and gives 1.
ZUNA_UNARY_FN(HardswishBackward, None, true, {
  return x <= -3.0 ? 0.0 : (x < 3.0 ? ((x + x) + 3.0) / 6.0 : 1.0);
})
// m is |x| for every non-NaN x (-0 for -0); |x| equal to lambda and NaN give +0.
ZUNA_UNARY_FN(Hardshrink, F64, true, {
  const double m = x < 0.0 ? 0.0 - x : x;
  return p.a < m ? x : 0.0;
})
ZUNA_UNARY_FN(ShrinkBackward, F64, true, {
  const double m = x < 0.0 ? 0.0 - x : x;
  return p.a < m ? 1.0 : 0.0;
})
// The negative side is the negation of (-x) - lambda, which equals x + lambda exactly.
ZUNA_UNARY_FN(Softshrink, F64, true, {
  if (x < 0.0) {
    const double m = 0.0 - x;
    return m > p.a ? (m - p.a) * -1.0 : 0.0;
  }
  return x > p.a ? (x - p.a) * 1.0 : 0.0;
})
ZUNA_UNARY_FN(Softsign, None, true, {
  const double m = x < 0.0 ? 0.0 - x : x;
  return x / (m + 1.0);
})
ZUNA_UNARY_FN(SoftsignBackward, None, true, {
  const double a = std::fabs(x) + 1.0;
  return 1.0 / (a * a);
})
// NaN and x equal to the threshold give the value.
ZUNA_UNARY_FN(Threshold, PairF64, true, { return p.a < x ? x : p.b; })
ZUNA_UNARY_FN(ThresholdBackward, PairFirstF64, true, { return p.a < x ? 1.0 : 0.0; })
ZUNA_UNARY_FN(Celu, F64, false, { return x >= 0.0 ? x : (std::exp(x / p.a) - 1.0) * p.a; })
ZUNA_UNARY_FN(CeluBackward, F64, false, { return x >= 0.0 ? 1.0 : std::exp(x / p.a); })
ZUNA_UNARY_FN(Recip, None, true, { return 1.0 / x; })
// Zeros and NaN give +0.
ZUNA_UNARY_FN(Sign, None, true, { return 0.0 < x ? 1.0 : (x < 0.0 ? -1.0 : 0.0); })
ZUNA_UNARY_FN(Floor, None, false, { return std::floor(x); })
ZUNA_UNARY_FN(Ceil, None, false, { return std::ceil(x); })
// Nearest integer, halfway cases to the even neighbour (default rounding mode).
ZUNA_UNARY_FN(Round, None, false, { return std::rint(x); })
ZUNA_UNARY_FN(Trunc, None, false, { return std::trunc(x); })

#undef ZUNA_UNARY_FN

// Compile-time map from kernel operation to functor.
template <UnaryKernelOp K>
struct FunctorOf;
#define ZUNA_X(name, functor, form)                 \
  template <>                                       \
  struct FunctorOf<UnaryKernelOp::name> {           \
    using type = functor;                           \
  };
ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X

// Each row of the operation table names the parameter form its formula reads.
#define ZUNA_X(name, functor, form)                                    \
  static_assert(functor::kForm == UnaryParamForm::form,                \
                "the parameter form of row " #name " differs from its formula's");
ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X

}  // namespace zuna::unary_fn
