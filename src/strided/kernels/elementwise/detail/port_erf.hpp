// The error function used by the unary operations erf, gelu and gelu_backward.
//
// It is a port of the classic double-precision algorithm (rational approximations on |x| < 0.84375, and the
// complementary tail e^(-x^2 - 0.5625) * e^(R/S) / x above) in the arrangement where the whole band
// 0.84375 <= |x| < 6 is evaluated as 1 - tail(|x|) with the sign applied afterwards, and with the algorithm's
// own exponential rather than the platform's `exp`. Keeping it in-house makes these results independent of
// which C library the module is linked against.
#pragma once

namespace zuna::detail {

// erf(x). Pure; safe to call from any number of threads.
double port_erf(double x) noexcept;

// The exponential of the same algorithm family (argument reduction by ln 2 with a hi/lo split and a degree-5
// remez polynomial). Exposed for tests.
double port_exp(double x) noexcept;

}  // namespace zuna::detail
