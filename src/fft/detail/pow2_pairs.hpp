// The 16- and 32-point leaves and the 64-point split transform with two independent halves side by side in 256-bit
// vectors (lane pair 0 the even samples, lane pair 1 the odd ones), compiled inside the including file's
// OSTREL_ISA_NS. Every lane performs exactly the operations of the baseline code (no fused multiply-add, the same
// order), so the results are the baseline's bit for bit.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "fft/complex.hpp"
#include "fft/detail/codelet_kernels.hpp"

namespace ostrel::OSTREL_ISA_NS {

struct PV {
  __m256d v;
};
inline PV operator+(PV a, PV b) noexcept { return {_mm256_add_pd(a.v, b.v)}; }
inline PV operator-(PV a, PV b) noexcept { return {_mm256_sub_pd(a.v, b.v)}; }
inline PV operator*(double k, PV a) noexcept { return {_mm256_mul_pd(_mm256_set1_pd(k), a.v)}; }
template <int S>
inline PV rot(PV a) noexcept {
  const __m256d mask = S > 0 ? _mm256_set_pd(0.0, -0.0, 0.0, -0.0) : _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
  return {_mm256_xor_pd(_mm256_permute_pd(a.v, 0x5), mask)};
}
// z * w with w = (wr, wi) on both lanes: (zr wr - zi wi, zi wr + zr wi), the baseline's rounding.
inline PV cmul_b(PV z, Complex64 w) noexcept {
  const __m256d lo = _mm256_mul_pd(z.v, _mm256_set1_pd(w.re));
  const __m256d hi = _mm256_mul_pd(_mm256_permute_pd(z.v, 0x5), _mm256_set1_pd(w.im));
  return {_mm256_add_pd(lo, _mm256_xor_pd(hi, _mm256_set_pd(0.0, -0.0, 0.0, -0.0)))};
}

// M-point power-of-two transform (M = 2 .. 32) of x, lane by lane; tw16 and tw32 are the one-step twiddle tables of
// the 16- and 32-point leaves (entry k1 * 2 + j).
template <int M, int S>
inline void pow2_pairs(PV* x, const Complex64* tw16, const Complex64* tw32) {
  if constexpr (M <= 8) {
    codelet::inline_dft<M, codelet::Flavor::Leaf, S>(x);
  } else {
    constexpr int A = M / 2;
    const Complex64* tw = M == 16 ? tw16 : tw32;
    PV m[M];
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
      PV col[A];
#pragma GCC unroll 16
      for (int i = 0; i < A; ++i) col[i] = x[j + 2 * i];
      pow2_pairs<A, S>(col, tw16, tw32);
      m[j] = col[0];
#pragma GCC unroll 16
      for (int k1 = 1; k1 < A; ++k1) m[k1 * 2 + j] = j == 0 ? col[k1] : cmul_b(col[k1], tw[k1 * 2 + j]);
    }
#pragma GCC unroll 16
    for (int k1 = 0; k1 < A; ++k1) {
      x[k1] = m[2 * k1] + m[2 * k1 + 1];
      x[k1 + A] = m[2 * k1] - m[2 * k1 + 1];
    }
  }
}

template <int S>
void split64_pairs(Complex64* x, const Complex64* combine, const Complex64* tw16, const Complex64* tw32) {
  PV v[32];
#pragma GCC unroll 32
  for (int j = 0; j < 32; ++j) v[j] = {_mm256_loadu_pd(&x[2 * j].re)};  // (x[2j], x[2j + 1])
  pow2_pairs<32, S>(v, tw16, tw32);
  // v[k] = (E[k], O[k]); two k per step: x[k] = E[k] + w_k O[k], x[k + 32] = E[k] - w_k O[k].
#pragma GCC unroll 16
  for (int k = 0; k < 32; k += 2) {
    const __m256d e = _mm256_permute2f128_pd(v[k].v, v[k + 1].v, 0x20);
    const __m256d o = _mm256_permute2f128_pd(v[k].v, v[k + 1].v, 0x31);
    const __m256d w = _mm256_loadu_pd(&combine[k].re);
    const __m256d lo = _mm256_mul_pd(o, _mm256_movedup_pd(w));
    const __m256d hi = _mm256_mul_pd(_mm256_permute_pd(o, 0x5), _mm256_permute_pd(w, 0xF));
    const __m256d t = _mm256_add_pd(lo, _mm256_xor_pd(hi, _mm256_set_pd(0.0, -0.0, 0.0, -0.0)));
    _mm256_storeu_pd(&x[k].re, _mm256_add_pd(e, t));
    _mm256_storeu_pd(&x[k + 32].re, _mm256_sub_pd(e, t));
  }
}

// The 16- or 32-point leaf: its two stride-2 columns side by side (lane pair 0 the even samples, 1 the odd ones),
// the odd column's twiddles applied to its lanes only, then the 2-point butterflies across the lanes.
template <int M, int S>
void leaf_pairs(Complex64* x, const Complex64* tw16, const Complex64* tw32) {
  constexpr int A = M / 2;
  const Complex64* tw = M == 16 ? tw16 : tw32;
  PV v[A];
#pragma GCC unroll 16
  for (int i = 0; i < A; ++i) v[i] = {_mm256_loadu_pd(&x[2 * i].re)};
  pow2_pairs<A, S>(v, tw16, tw32);
#pragma GCC unroll 16
  for (int k1 = 1; k1 < A; ++k1) {
    const PV t = cmul_b(v[k1], tw[k1 * 2 + 1]);
    v[k1] = {_mm256_blend_pd(v[k1].v, t.v, 0xC)};  // the even column is not multiplied
  }
#pragma GCC unroll 8
  for (int k1 = 0; k1 < A; k1 += 2) {
    const __m256d e = _mm256_permute2f128_pd(v[k1].v, v[k1 + 1].v, 0x20);
    const __m256d o = _mm256_permute2f128_pd(v[k1].v, v[k1 + 1].v, 0x31);
    _mm256_storeu_pd(&x[k1].re, _mm256_add_pd(e, o));
    _mm256_storeu_pd(&x[k1 + A].re, _mm256_sub_pd(e, o));
  }
}

inline void leaf_pow2(Complex64* x, int m, int sign, const Complex64* tw16, const Complex64* tw32) {
  if (m == 16) {
    sign < 0 ? leaf_pairs<16, -1>(x, tw16, tw32) : leaf_pairs<16, 1>(x, tw16, tw32);
  } else {
    sign < 0 ? leaf_pairs<32, -1>(x, tw16, tw32) : leaf_pairs<32, 1>(x, tw16, tw32);
  }
}

inline void split64(Complex64* x, int sign, const Complex64* combine, const Complex64* tw16, const Complex64* tw32) {
  sign < 0 ? split64_pairs<-1>(x, combine, tw16, tw32) : split64_pairs<1>(x, combine, tw16, tw32);
}

}  // namespace ostrel::OSTREL_ISA_NS
