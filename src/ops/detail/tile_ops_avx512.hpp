// The vector operations of the AVX-512 members of the register-tiled kernels: 8 lanes, masked loads and adds as
// single instructions. Multiply and add stay separate instructions (no contraction), each rounding once.
// Included only by *_avx512.cpp files, which are compiled for the instruction set.
#pragma once

#include <immintrin.h>

namespace orlix_ops::nn_detail {

struct OpsAvx512 {
  using V = __m512d;
  using M = __mmask8;
  static constexpr int L = 8;
  static V zero() { return _mm512_setzero_pd(); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static V maskload(const double* p, M m) { return _mm512_maskz_loadu_pd(m, p); }
  static V bcast(double d) { return _mm512_set1_pd(d); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V mask_add(V acc, V p, M m) { return _mm512_mask_add_pd(acc, m, acc, p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static void maskstore(double* p, V v, M m) { _mm512_mask_storeu_pd(p, m, v); }
  static M mask_of(unsigned bits) { return static_cast<M>(bits); }
};

}  // namespace orlix_ops::nn_detail
