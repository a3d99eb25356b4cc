// Two complex values per 256-bit vector (AVX2 with FMA): value i in lanes 2i (real) and 2i + 1 (imaginary).
// Products are T = fmaddsub(WR, B, WI * swap_pairs(B)). Include only from files compiled with AVX2 and FMA,
// inside their per-instruction-set namespace.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "fft/complex.hpp"

namespace ostrel::OSTREL_ISA_NS {

struct Avx2Lane {
  static constexpr int W = 2;
  static constexpr bool kFused = true;
  using reg = __m256d;
  struct tw {
    __m256d re;
    __m256d im;
  };

  static reg load(const Complex64* p) noexcept { return _mm256_loadu_pd(&p->re); }
  static void store(Complex64* p, reg v) noexcept { _mm256_storeu_pd(&p->re, v); }
  static reg add(reg a, reg b) noexcept { return _mm256_add_pd(a, b); }
  static reg sub(reg a, reg b) noexcept { return _mm256_sub_pd(a, b); }
  static tw bcast(Complex64 w) noexcept { return {_mm256_set1_pd(w.re), _mm256_set1_pd(w.im)}; }
  static tw lanes(reg w) noexcept { return {_mm256_movedup_pd(w), _mm256_permute_pd(w, 0xF)}; }
  static reg swap_pairs(reg b) noexcept { return _mm256_permute_pd(b, 0x5); }
  static reg mul(reg b, const tw& w) noexcept {
    return _mm256_fmaddsub_pd(w.re, b, _mm256_mul_pd(w.im, swap_pairs(b)));
  }
  static reg rot(reg b, bool plus_i) noexcept {
    const reg mask = plus_i ? _mm256_set_pd(0.0, -0.0, 0.0, -0.0) : _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
    return _mm256_xor_pd(swap_pairs(b), mask);
  }

  // Lanes of G = W/S groups of S columns each, the groups `gstride` values apart.
  template <int S>
  static reg load_groups(const Complex64* p, std::size_t gstride) noexcept {
    static_assert(S == 1);
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&p->re)), _mm_loadu_pd(&p[gstride].re), 1);
  }
  // Per-lane twiddles t[0 .. G-1], each repeated over the S columns of its group.
  template <int S>
  static tw load_tw(const Complex64* t) noexcept {
    static_assert(S == 1);
    return lanes(load(t));
  }
};

}  // namespace ostrel::OSTREL_ISA_NS
