// Eight-lane vector of the AVX-512F gemm members. Include only from *_avx512.cpp translation units.
#pragma once

#include <immintrin.h>

namespace tavrel::detail {

struct Avx512Lanes {
  static constexpr int W = 8;
  using V = __m512d;
  static V zero() { return _mm512_setzero_pd(); }
  static V set1(double x) { return _mm512_set1_pd(x); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V x) { _mm512_storeu_pd(p, x); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static __mmask8 mask(int active) { return static_cast<__mmask8>((1u << active) - 1u); }
  static V load_partial(const double* p, int active) { return _mm512_maskz_loadu_pd(mask(active), p); }
  static void store_partial(double* p, V x, int active) { _mm512_mask_storeu_pd(p, mask(active), x); }
  static V fma_skip_zero(V a, V b, V acc) {
    const __mmask8 keep = _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_NEQ_UQ);
    return _mm512_mask3_fmadd_pd(a, b, acc, keep);
  }
};

}  // namespace tavrel::detail
