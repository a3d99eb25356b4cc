// Whole stages of radix 2, 3, 4, 5, 7, 11, 13, 17, 19 and 23 of the radix-composite transform on two complex values
// per 256-bit vector (AVX2 with FMA), compiled inside the including file's OSTREL_ISA_NS. The butterflies are the
// written-out transforms of the portable kernels and their direct prime transforms by symmetric pairs (the same
// operations on both lanes, with the portable kernels' constant tables); the twiddle products are fused,
// fmaddsub(re w, x, im w * swap(x)), so results may differ from the portable kernels in the last bits (the product
// with a post table is theirs, each term rounded on its own). A stage with
// span 1 puts two blocks side by side in a vector, a wider one two adjacent columns; an odd span leaves its last
// column to the portable kernel.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "fft/complex.hpp"
#include "fft/detail/codelet_kernels.hpp"
#include "fft/radix_composite.hpp"

namespace ostrel::OSTREL_ISA_NS {

struct CV {
  __m256d v;
};
inline CV operator+(CV a, CV b) noexcept { return {_mm256_add_pd(a.v, b.v)}; }
inline CV operator-(CV a, CV b) noexcept { return {_mm256_sub_pd(a.v, b.v)}; }
inline CV operator*(double k, CV a) noexcept { return {_mm256_mul_pd(_mm256_set1_pd(k), a.v)}; }
template <int S>
inline CV rot(CV a) noexcept {
  const __m256d sw = _mm256_permute_pd(a.v, 0x5);
  const __m256d mask = S > 0 ? _mm256_set_pd(0.0, -0.0, 0.0, -0.0) : _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
  return {_mm256_xor_pd(sw, mask)};
}
inline CV load2(const Complex64* p) noexcept { return {_mm256_loadu_pd(&p->re)}; }
inline void store2(Complex64* p, CV a) noexcept { _mm256_storeu_pd(&p->re, a.v); }
// x * w per lane, fused.
inline CV cmul_fused(CV x, CV w) noexcept {
  const __m256d wr = _mm256_movedup_pd(w.v), wi = _mm256_permute_pd(w.v, 0xF);
  return {_mm256_fmaddsub_pd(wr, x.v, _mm256_mul_pd(wi, _mm256_permute_pd(x.v, 0x5)))};
}

// The P-point transform of a prime P > 8 by symmetric pairs, the operations of codelet::direct_prime; c and s are
// its (m x m) cosine and sine tables, m = (P - 1) / 2.
template <int P, int S>
inline void prime_pairs(CV* x, const double* c, const double* s) noexcept {
  constexpr int m = (P - 1) / 2;
  const CV x0 = x[0];
  CV a[m], b[m];
#pragma GCC unroll 16
  for (int j = 1; j <= m; ++j) {
    a[j - 1] = x[j] + x[P - j];
    b[j - 1] = x[j] - x[P - j];
  }
  CV sum = x0;
#pragma GCC unroll 16
  for (int j = 0; j < m; ++j) sum = sum + a[j];
#pragma GCC unroll 16
  for (int k = 1; k <= m; ++k) {
    const double* ck = c + (k - 1) * m;
    const double* sk = s + (k - 1) * m;
    CV cs = x0;
    CV ss = sk[0] * b[0];
    cs = cs + ck[0] * a[0];
#pragma GCC unroll 16
    for (int j = 1; j < m; ++j) {
      cs = cs + ck[j] * a[j];
      ss = ss + sk[j] * b[j];
    }
    const CV r = rot<S>(ss);
    x[k] = cs + r;
    x[P - k] = cs - r;
  }
  x[0] = sum;
}

template <int R, int S>
inline void butterfly(CV* t, const codelet::PrimeConstants& pc) noexcept {
  if constexpr (R <= 8) {
    codelet::inline_dft<R, codelet::Flavor::Pfa, S>(t);
  } else {
    prime_pairs<R, S>(t, pc.c, pc.s);
  }
}

// Blocks [b0, b1) of the stage (count blocks in all); block b at dst + b R s.
template <int R, int S>
void whole_stage(const Complex64* src, Complex64* dst, std::uint64_t s, std::uint64_t count, std::uint64_t b0,
                 std::uint64_t b1, const Complex64* tw, const Complex64* post) {
  constexpr Direction kDir = S < 0 ? Direction::Forward : Direction::Inverse;
  const codelet::PrimeConstants pc = R > 8 ? codelet::prime_constants(R) : codelet::PrimeConstants{nullptr, nullptr};
  if (s == 1) {
    std::uint64_t b = b0;
    for (; b + 2 <= b1; b += 2) {
      CV t[R];
#pragma GCC unroll 23
      for (int k = 0; k < R; ++k) t[k] = load2(src + b + k * count);
      butterfly<R, S>(t, pc);
#pragma GCC unroll 23
      for (int q = 0; q < R; ++q) {
        _mm_storeu_pd(&dst[b * R + q].re, _mm256_castpd256_pd128(t[q].v));
        _mm_storeu_pd(&dst[(b + 1) * R + q].re, _mm256_extractf128_pd(t[q].v, 1));
      }
    }
    if (b < b1) radix_stage_columns(R, kDir, src, dst + b * R, 1, b, count, tw, 0, 1);
  } else {
    const std::uint64_t pairs = s / 2 * 2;
    for (std::uint64_t b = b0; b < b1; ++b) {
      Complex64* block = dst + b * R * s;
      const Complex64* in = src + b * s;
      for (std::uint64_t j = 0; j < pairs; j += 2) {
        CV t[R];
        t[0] = load2(in + j);
#pragma GCC unroll 23
        for (int k = 1; k < R; ++k) t[k] = cmul_fused(load2(in + k * count * s + j), load2(tw + (k - 1) * s + j));
        butterfly<R, S>(t, pc);
#pragma GCC unroll 23
        for (int q = 0; q < R; ++q) store2(block + q * s + j, t[q]);
      }
      if (pairs < s) radix_stage_columns(R, kDir, src, block, s, b, count, tw, pairs, s);
    }
  }
  if (post != nullptr) {
    // The portable kernels' product, each term rounded, in explicit vector operations: written as scalar
    // arithmetic, the loop is vectorised at -O2 and above into fused multiply-add-subtract instructions (GCC 12
    // does so despite -ffp-contract=off), and the bits would depend on the optimisation level.
    const std::uint64_t e = R * s;
    for (std::uint64_t b = b0; b < b1; ++b) {
      Complex64* block = dst + b * e;
      for (std::uint64_t l = 0; l < e; ++l) codelet::st(&block[l], codelet::cmul(codelet::ld(&block[l]), post[l]));
    }
  }
}

template <int S>
bool whole_stage_dir(int radix, const Complex64* src, Complex64* dst, std::uint64_t s, std::uint64_t count,
                     std::uint64_t b0, std::uint64_t b1, const Complex64* tw, const Complex64* post) {
  switch (radix) {
    case 2: whole_stage<2, S>(src, dst, s, count, b0, b1, tw, post); return true;
    case 3: whole_stage<3, S>(src, dst, s, count, b0, b1, tw, post); return true;
    case 4: whole_stage<4, S>(src, dst, s, count, b0, b1, tw, post); return true;
    case 5: whole_stage<5, S>(src, dst, s, count, b0, b1, tw, post); return true;
    case 7: whole_stage<7, S>(src, dst, s, count, b0, b1, tw, post); return true;
    case 11: whole_stage<11, S>(src, dst, s, count, b0, b1, tw, post); return true;
    case 13: whole_stage<13, S>(src, dst, s, count, b0, b1, tw, post); return true;
    case 17: whole_stage<17, S>(src, dst, s, count, b0, b1, tw, post); return true;
    case 19: whole_stage<19, S>(src, dst, s, count, b0, b1, tw, post); return true;
    case 23: whole_stage<23, S>(src, dst, s, count, b0, b1, tw, post); return true;
    default: return false;
  }
}

inline bool radix_whole_stage(int radix, int sign, const Complex64* src, Complex64* dst, std::uint64_t span,
                              std::uint64_t count, std::uint64_t b0, std::uint64_t b1, const Complex64* tw,
                              const Complex64* post) {
  return sign < 0 ? whole_stage_dir<-1>(radix, src, dst, span, count, b0, b1, tw, post)
                  : whole_stage_dir<1>(radix, src, dst, span, count, b0, b1, tw, post);
}

}  // namespace ostrel::OSTREL_ISA_NS
