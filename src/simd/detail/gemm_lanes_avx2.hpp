// Four-lane vector of the AVX2 gemm members. Include only from *_avx2.cpp translation units.
#pragma once

#include <immintrin.h>

namespace tavrel::detail {

struct Avx2Lanes {
  static constexpr int W = 4;
  using V = __m256d;
  static V zero() { return _mm256_setzero_pd(); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V x) { _mm256_storeu_pd(p, x); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static __m256i mask(int active) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(active), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  static V load_partial(const double* p, int active) { return _mm256_maskload_pd(p, mask(active)); }
  static void store_partial(double* p, V x, int active) { _mm256_maskstore_pd(p, mask(active), x); }
  // acc + a*b fused, except that a broadcast a that compares equal to 0 leaves acc unchanged (NaN is not 0).
  static V fma_skip_zero(V a, V b, V acc) {
    const V keep = _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_NEQ_UQ);
    return _mm256_blendv_pd(acc, _mm256_fmadd_pd(a, b, acc), keep);
  }
};

}  // namespace tavrel::detail
