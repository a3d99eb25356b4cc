// The direct DFT of an odd length q of kDirectDftSequences sequences at once, compiled once per instruction set
// (inside the including file's OSTREL_ISA_NS). The sequences are interleaved (value j of sequence l at
// x[kDirectDftSequences j + l]), so every step works on all of them alike and the compiler vectorises it across
// the sequences with the width of the file's flags: each value takes the same operations in the same order on
// every member, and every member gives the same bits.
//
// With a_j = x_j + x_(q-j), b_j = x_j - x_(q-j) (j = 1 .. h, h = (q - 1)/2), c and s the cosine and sine of
// 2 pi jm/q, and sign the exponent sign:
//
//   X_0 = x_0 + a_1 + ... + a_h,   X_m, X_(q-m) = x_0 + sum_j a_j c  +/-  sign i sum_j b_j s   (m = 1 .. h),
//
// each sum taken in the order of j, kBlock terms at a time (each block summed on its own and then added to the
// running sum, which keeps the rounding error of a sum of h terms near sqrt(h) roundings rather than h). Every
// product is of a value and one real table entry (rounded once from long double), so the error stays near 3e-16
// relative up to q = 2048, below that of a transform through convolutions of powers of two.
#pragma once

#include <cstdint>

#include "fft/complex.hpp"
#include "fft/kernels.hpp"

namespace ostrel::OSTREL_ISA_NS {

// One register of doubles of the file's instruction set as a GCC vector (element-wise products and sums, the
// same rounding per element whatever the width), read and written in place through the buffers' doubles.
#if defined(__AVX512F__)
typedef double DirectVec __attribute__((vector_size(64), aligned(8), may_alias));
#elif defined(__AVX__)
typedef double DirectVec __attribute__((vector_size(32), aligned(8), may_alias));
#else
typedef double DirectVec __attribute__((vector_size(16), aligned(8), may_alias));
#endif

// x: q kDirectDftSequences values, transformed in place; cs[e] = (cos, sin)(2 pi e/q) for e < q; work: at least
// q kDirectDftSequences values.
inline void direct_dft(Complex64* x, std::uint64_t q, int sign, const Complex64* cs, Complex64* work) {
  constexpr std::uint64_t kD = 2 * kDirectDftSequences;  // doubles of one value of all sequences
  constexpr std::uint64_t kW = sizeof(DirectVec) / sizeof(double);
  constexpr std::uint64_t kRun = 4 * kW;  // doubles summed together in one run over j (eight independent sums)
  constexpr std::uint64_t kBlock = 32;    // terms summed on their own before they join the running sum
  static_assert(kD % kRun == 0);
  const auto at = [](double* p) -> DirectVec& { return *reinterpret_cast<DirectVec*>(p); };
  const std::uint64_t h = (q - 1) / 2;
  double* v = &x->re;
  double* a = &work->re;  // a_j at a + (j - 1) kD, b_j at b + (j - 1) kD
  double* b = a + h * kD;
  double* x0 = a + 2 * h * kD;
  for (std::uint64_t l = 0; l < kD; l += kW) at(x0 + l) = at(v + l);
  for (std::uint64_t j = 1; j <= h; ++j) {
    double* lo = v + j * kD;
    double* hi = v + (q - j) * kD;
    for (std::uint64_t l = 0; l < kD; l += kW) {
      const DirectVec p = at(lo + l), m = at(hi + l);
      at(a + (j - 1) * kD + l) = p + m;
      at(b + (j - 1) * kD + l) = p - m;
    }
  }
  for (std::uint64_t l = 0; l < kD; l += kW) {
    DirectVec sum = at(x0 + l);
    for (std::uint64_t j0 = 0; j0 < h; j0 += kBlock) {
      const std::uint64_t j1 = j0 + kBlock < h ? j0 + kBlock : h;
      DirectVec part = {};
      for (std::uint64_t j = j0; j < j1; ++j) part += at(a + j * kD + l);
      sum += part;
    }
    at(v + l) = sum;
  }
  for (std::uint64_t m = 1; m <= h; ++m) {
    double* lo = v + m * kD;
    double* hi = v + (q - m) * kD;
    for (std::uint64_t l0 = 0; l0 < kD; l0 += kRun) {
      DirectVec c[4] = {}, s[4] = {};
      std::uint64_t e = 0;
      for (std::uint64_t j0 = 0; j0 < h; j0 += kBlock) {
        const std::uint64_t j1 = j0 + kBlock < h ? j0 + kBlock : h;
        DirectVec cb[4] = {}, sb[4] = {};
        for (std::uint64_t j = j0; j < j1; ++j) {
          e += m;
          if (e >= q) e -= q;
          const double ce = cs[e].re, se = cs[e].im;
          double* aj = a + j * kD + l0;
          double* bj = b + j * kD + l0;
          for (int r = 0; r < 4; ++r) {
            cb[r] += at(aj + r * kW) * ce;
            sb[r] += at(bj + r * kW) * se;
          }
        }
        for (int r = 0; r < 4; ++r) {
          c[r] += cb[r];
          s[r] += sb[r];
        }
      }
      // sign i (s_re + i s_im) = (-sign s_im, sign s_re): X_m = p + that, X_(q-m) = p - that.
      for (int r = 0; r < 4; ++r) {
        const std::uint64_t base = l0 + r * kW;
        for (std::uint64_t l = 0; l < kW; l += 2) {
          const double pr = x0[base + l] + c[r][l], pi = x0[base + l + 1] + c[r][l + 1];
          const double tr = sign < 0 ? s[r][l + 1] : -s[r][l + 1];
          const double ti = sign < 0 ? -s[r][l] : s[r][l];
          lo[base + l] = pr + tr;
          lo[base + l + 1] = pi + ti;
          hi[base + l] = pr - tr;
          hi[base + l + 1] = pi - ti;
        }
      }
    }
  }
}

}  // namespace ostrel::OSTREL_ISA_NS
