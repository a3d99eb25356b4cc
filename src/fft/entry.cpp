#include "fft/entry.hpp"

#include <string>

#include "fft/plan.hpp"
#include "fft/share_indices.hpp"

namespace ostrel {
namespace {

constexpr double kSin60 = 0.8660254037844386;
// Lengths from which the input is widened into the output by the workers.
constexpr std::size_t kSpreadWidening = std::size_t{1} << 20;

inline Complex64 add(Complex64 a, Complex64 b) { return {a.re + b.re, a.im + b.im}; }
inline Complex64 sub(Complex64 a, Complex64 b) { return {a.re - b.re, a.im - b.im}; }
// (p + qi)(s + 0i) = (p s - q 0, p 0 + q s).
inline Complex64 times(Complex64 a, double s) { return {a.re * s - a.im * 0.0, a.re * 0.0 + a.im * s}; }
inline Complex64 scaled(Complex64 a, double s) { return {a.re * s, a.im * s}; }

void inline_forward(Complex64* x, std::size_t n) {
  if (n == 2) {
    const Complex64 a = x[0], b = x[1];
    x[0] = add(a, b);
    x[1] = sub(a, b);
  } else if (n == 3) {
    const Complex64 s = add(x[1], x[2]), d = sub(x[1], x[2]);
    const Complex64 t{x[0].re + s.re * -0.5, x[0].im + s.im * -0.5};
    const Complex64 u{kSin60 * d.im, -kSin60 * d.re};
    x[0] = add(x[0], s);
    x[1] = add(t, u);
    x[2] = sub(t, u);
  } else {
    const Complex64 a = add(x[0], x[2]), b = add(x[1], x[3]), c = sub(x[0], x[2]), d = sub(x[1], x[3]);
    x[0] = add(a, b);
    x[2] = sub(a, b);
    x[1] = {c.re + d.im, c.im - d.re};
    x[3] = {c.re - d.im, c.im + d.re};
  }
}

void inline_inverse_scaled(Complex64* x, std::size_t n) {
  if (n == 2) {
    const Complex64 a = x[0], b = x[1];
    x[0] = times(add(a, b), 0.5);
    x[1] = times(sub(a, b), 0.5);
  } else if (n == 3) {
    const double third = 0.3333333333333333;
    const Complex64 s = add(x[1], x[2]), d = sub(x[1], x[2]);
    const Complex64 t{x[0].re + s.re * -0.5, x[0].im + s.im * -0.5};
    const Complex64 u{-kSin60 * d.im, kSin60 * d.re};
    x[0] = scaled(add(x[0], s), third);
    x[1] = scaled(add(t, u), third);
    x[2] = scaled(sub(t, u), third);
  } else {
    const Complex64 a = add(x[0], x[2]), b = add(x[1], x[3]), c = sub(x[0], x[2]), d = sub(x[1], x[3]);
    x[0] = times(add(a, b), 0.25);
    x[2] = times(sub(a, b), 0.25);
    x[1] = times({c.re - d.im, c.im + d.re}, 0.25);
    x[3] = times({c.re + d.im, c.im - d.re}, 0.25);
  }
}

orlix::Unexpected<FftError> zero_length() { return orlix::Unexpected(FftError::validation("n", "0")); }

}  // namespace

orlix::Expected<void, FftError> fft_1d_into(std::span<const double> x, std::span<Complex64> out) {
  const std::size_t n = x.size();
  if (n == 0) return zero_length();
  const FftPlanRef plan = FftPlanCache::get_or_create(n);
  if (n >= kSpreadWidening) {
    // A large output is usually fresh memory: its first touch is shared out to the workers.
    share_ranges(n, kSpreadWidening / 16, [&](std::uint64_t start, std::uint64_t end) {
      for (std::uint64_t j = start; j < end; ++j) out[j] = {x[j], 0.0};
    });
  } else {
    for (std::size_t j = 0; j < n; ++j) out[j] = {x[j], 0.0};
  }
  if (n >= 2 && n <= 4) {
    inline_forward(out.data(), n);
  } else {
    plan->forward(*plan, out.data(), n);
  }
  return {};
}

orlix::Expected<void, FftError> ifft_1d_into(std::span<const Complex64> x, std::span<Complex64> work,
                                             std::span<double> out) {
  const std::size_t n = x.size();
  if (n == 0) return zero_length();
  const FftPlanRef plan = FftPlanCache::get_or_create(n);
  for (std::size_t j = 0; j < n; ++j) work[j] = x[j];
  if (n >= 2 && n <= 4) {
    inline_inverse_scaled(work.data(), n);
  } else {
    plan->inverse_scaled(*plan, work.data(), n);
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = work[j].re;
  return {};
}

orlix::Expected<ComplexVec, FftError> fft_1d_slice_typed(std::span<const double> x) {
  ComplexVec out(x.size());
  auto r = fft_1d_into(x, out);
  if (!r) return orlix::Unexpected(std::move(r).error());
  return out;
}

orlix::Expected<RealVec, FftError> ifft_1d_slice_typed(std::span<const Complex64> x) {
  ComplexVec work(x.size());
  RealVec out(x.size());
  auto r = ifft_1d_into(x, work, out);
  if (!r) return orlix::Unexpected(std::move(r).error());
  return out;
}

}  // namespace ostrel
