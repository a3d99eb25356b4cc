// Long-double reference DFT and comparison helpers of the FFT tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <vector>

#include "fft/complex.hpp"

namespace ostrel::test {

using CVec = std::vector<Complex64>;

// X[k] = sum_j x[j] e^(sign 2 pi i jk/n), evaluated in long double with the exponent reduced modulo n.
inline CVec reference_dft(const CVec& x, int sign) {
  const std::size_t n = x.size();
  CVec out(n);
  const long double two_pi = 6.283185307179586476925286766559L;
  std::vector<long double> c(n), s(n);
  for (std::size_t e = 0; e < n; ++e) {
    const long double a = sign * two_pi * static_cast<long double>(e) / static_cast<long double>(n);
    c[e] = std::cos(a);
    s[e] = std::sin(a);
  }
  for (std::size_t k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    std::size_t e = 0;  // j k mod n
    for (std::size_t j = 0; j < n; ++j) {
      re += x[j].re * c[e] - x[j].im * s[e];
      im += x[j].re * s[e] + x[j].im * c[e];
      e += k;
      if (e >= n) e -= n;
    }
    out[k] = {static_cast<double>(re), static_cast<double>(im)};
  }
  return out;
}

inline CVec random_values(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  CVec x(n);
  for (Complex64& v : x) v = {dist(gen), dist(gen)};
  return x;
}

// max_k |a[k] - b[k]| / max_k |b[k]| (the error relative to the largest reference value).
inline double relative_error(const CVec& a, const CVec& b) {
  double num = 0, den = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    num = std::max(num, std::hypot(a[i].re - b[i].re, a[i].im - b[i].im));
    den = std::max(den, std::hypot(b[i].re, b[i].im));
  }
  return den == 0 ? num : num / den;
}

inline bool bits_equal(const CVec& a, const CVec& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(Complex64)) != 0) return false;
  }
  return true;
}

// Up to `bins` outputs of the direct sum in long double, at bins spread over the spectrum: for each result,
// max |result[k] - X[k]| / max |X[k]| over those bins.
inline std::vector<double> sampled_errors(const CVec& x, const std::vector<const CVec*>& results, int sign,
                                          std::size_t bins) {
  const std::size_t n = x.size();
  const long double two_pi = 6.283185307179586476925286766559L;
  std::vector<double> num(results.size(), 0.0);
  double den = 0;
  for (std::size_t b = 0; b < bins && b < n; ++b) {
    const std::size_t k = bins >= n ? b : (b * 7919 + b * b * 104729) % n;
    long double re = 0, im = 0;
    std::size_t e = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const long double a = sign * two_pi * static_cast<long double>(e) / static_cast<long double>(n);
      re += x[j].re * std::cos(a) - x[j].im * std::sin(a);
      im += x[j].re * std::sin(a) + x[j].im * std::cos(a);
      e += k;
      if (e >= n) e -= n;
    }
    for (std::size_t r = 0; r < results.size(); ++r) {
      const Complex64 got = (*results[r])[k];
      num[r] = std::max(num[r], std::hypot(got.re - static_cast<double>(re), got.im - static_cast<double>(im)));
    }
    den = std::max(den, std::hypot(static_cast<double>(re), static_cast<double>(im)));
  }
  if (den != 0) {
    for (double& v : num) v /= den;
  }
  return num;
}

inline double sampled_error(const CVec& x, const CVec& got, int sign, std::size_t bins) {
  return sampled_errors(x, {&got}, sign, bins)[0];
}

}  // namespace ostrel::test
