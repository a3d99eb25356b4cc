// The vector operations of the AVX2 members of the register-tiled kernels: 4 lanes. A masked add costs a blend.
// Multiply and add stay separate instructions (the files are built without contraction), each rounding once.
// Included only by *_avx2.cpp files, which are compiled for the instruction set.
#pragma once

#include <immintrin.h>

namespace orlix_ops::nn_detail {

struct OpsAvx2 {
  using V = __m256d;
  using M = __m256i;
  static constexpr int L = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V maskload(const double* p, M m) { return _mm256_maskload_pd(p, m); }
  static V bcast(double d) { return _mm256_set1_pd(d); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V mask_add(V acc, V p, M m) { return _mm256_blendv_pd(acc, _mm256_add_pd(acc, p), _mm256_castsi256_pd(m)); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static void maskstore(double* p, V v, M m) { _mm256_maskstore_pd(p, m, v); }
  static M mask_of(unsigned bits) {
    return _mm256_set_epi64x((bits & 8) ? -1 : 0, (bits & 4) ? -1 : 0, (bits & 2) ? -1 : 0, (bits & 1) ? -1 : 0);
  }
};

}  // namespace orlix_ops::nn_detail
