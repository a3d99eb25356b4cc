// Four complex values per 512-bit vector (AVX-512F with DQ for the exclusive-or): value i in lanes 2i and 2i + 1.
// Include only from files compiled with AVX-512, inside their per-instruction-set namespace.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "fft/complex.hpp"

namespace ostrel::OSTREL_ISA_NS {

struct Avx512Lane {
  static constexpr int W = 4;
  static constexpr bool kFused = true;
  using reg = __m512d;
  struct tw {
    __m512d re;
    __m512d im;
  };

  static reg load(const Complex64* p) noexcept { return _mm512_loadu_pd(&p->re); }
  static void store(Complex64* p, reg v) noexcept { _mm512_storeu_pd(&p->re, v); }
  static reg add(reg a, reg b) noexcept { return _mm512_add_pd(a, b); }
  static reg sub(reg a, reg b) noexcept { return _mm512_sub_pd(a, b); }
  static tw bcast(Complex64 w) noexcept { return {_mm512_set1_pd(w.re), _mm512_set1_pd(w.im)}; }
  static tw lanes(reg w) noexcept { return {_mm512_movedup_pd(w), _mm512_permute_pd(w, 0xFF)}; }
  static reg swap_pairs(reg b) noexcept { return _mm512_permute_pd(b, 0x55); }
  static reg mul(reg b, const tw& w) noexcept {
    return _mm512_fmaddsub_pd(w.re, b, _mm512_mul_pd(w.im, swap_pairs(b)));
  }
  static reg rot(reg b, bool plus_i) noexcept {
    const reg mask = plus_i ? _mm512_set_pd(0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0)
                            : _mm512_set_pd(-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0);
    return _mm512_xor_pd(swap_pairs(b), mask);
  }

  template <int S>
  static reg load_groups(const Complex64* p, std::size_t gstride) noexcept {
    static_assert(S == 1 || S == 2);
    if constexpr (S == 1) {
      const __m256d lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&p->re)),
                                              _mm_loadu_pd(&p[gstride].re), 1);
      const __m256d hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&p[2 * gstride].re)),
                                              _mm_loadu_pd(&p[3 * gstride].re), 1);
      return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1);
    } else {
      return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(&p->re)), _mm256_loadu_pd(&p[gstride].re), 1);
    }
  }
  template <int S>
  static tw load_tw(const Complex64* t) noexcept {
    static_assert(S == 1 || S == 2);
    if constexpr (S == 1) {
      return lanes(load(t));
    } else {
      const __m256d a = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(&t[0].re));
      const __m256d b = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(&t[1].re));
      return lanes(_mm512_insertf64x4(_mm512_castpd256_pd512(a), b, 1));
    }
  }
};

}  // namespace ostrel::OSTREL_ISA_NS
