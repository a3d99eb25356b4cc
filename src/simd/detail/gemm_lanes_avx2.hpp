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
  // A scan for exact zeros over many vectors (NaN is not 0): the compares or-ed lane by lane, one mask taken at the
  // end.
  using ZeroScan = V;
  static ZeroScan zero_scan_start() { return _mm256_setzero_pd(); }
  static ZeroScan zero_scan(ZeroScan s, V x) { return _mm256_or_pd(s, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_EQ_OQ)); }
  static bool zero_seen(ZeroScan s) { return _mm256_movemask_pd(s) != 0; }
  // Bit l set when lane l of x compares equal to 0 (NaN is not 0).
  static unsigned zero_bits(V x) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_EQ_OQ)));
  }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  // prod + acc (one rounding) in the lanes where a does not compare equal to 0 (NaN is not 0), acc elsewhere.
  static V add_skip_zero(V a, V prod, V acc) {
    const V keep = _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_NEQ_UQ);
    return _mm256_blendv_pd(acc, _mm256_add_pd(prod, acc), keep);
  }
  // out[q] lane r = rows[r][q]: a 4 x 4 block of doubles turned over.
  static void transpose(const double* const* rows, V* out) {
    const V r0 = _mm256_loadu_pd(rows[0]), r1 = _mm256_loadu_pd(rows[1]);
    const V r2 = _mm256_loadu_pd(rows[2]), r3 = _mm256_loadu_pd(rows[3]);
    const V t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const V t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    out[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    out[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    out[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    out[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
};

}  // namespace tavrel::detail
