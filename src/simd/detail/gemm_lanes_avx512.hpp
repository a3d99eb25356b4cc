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
  // A scan for exact zeros over many vectors (NaN is not 0): the lanes that have seen none stay set in a mask, one
  // masked compare per vector, so one move out of the mask registers answers for all of them.
  using ZeroScan = __mmask8;
  static ZeroScan zero_scan_start() { return 0xFF; }
  static ZeroScan zero_scan(ZeroScan s, V x) { return _mm512_mask_cmp_pd_mask(s, x, _mm512_setzero_pd(), _CMP_NEQ_UQ); }
  static bool zero_seen(ZeroScan s) { return s != 0xFF; }
  // Bit l set when lane l of x compares equal to 0 (NaN is not 0).
  static unsigned zero_bits(V x) { return _mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_EQ_OQ); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  // prod + acc (one rounding) in the lanes where a does not compare equal to 0 (NaN is not 0), acc elsewhere.
  static V add_skip_zero(V a, V prod, V acc) {
    const __mmask8 keep = _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_NEQ_UQ);
    return _mm512_mask_add_pd(acc, keep, prod, acc);
  }
  // Lane 0 = x[t], lane 1 = y[t] (the others: some lanes of x and y).
  static V pair_lanes(V x, V y, int t) {
    return _mm512_permutex2var_pd(x, _mm512_set_epi64(8 + t, t, 8 + t, t, 8 + t, t, 8 + t, t), y);
  }
  // out[q] lane r = rows[r][q]: an 8 x 8 block of doubles turned over.
  static void transpose(const double* const* rows, V* out) {
    V t[8];
    for (int i = 0; i < 4; ++i) {
      const V x = _mm512_loadu_pd(rows[2 * i]), y = _mm512_loadu_pd(rows[2 * i + 1]);
      t[2 * i] = _mm512_unpacklo_pd(x, y);      // 128-bit lanes: columns 0, 2, 4, 6 of the two rows
      t[2 * i + 1] = _mm512_unpackhi_pd(x, y);  // columns 1, 3, 5, 7
    }
    // Rows 0-3 and 4-7: columns (0, 4), (2, 6), (1, 5), (3, 7) as pairs of rows.
    const V s04a = _mm512_shuffle_f64x2(t[0], t[2], 0x88), s26a = _mm512_shuffle_f64x2(t[0], t[2], 0xDD);
    const V s15a = _mm512_shuffle_f64x2(t[1], t[3], 0x88), s37a = _mm512_shuffle_f64x2(t[1], t[3], 0xDD);
    const V s04b = _mm512_shuffle_f64x2(t[4], t[6], 0x88), s26b = _mm512_shuffle_f64x2(t[4], t[6], 0xDD);
    const V s15b = _mm512_shuffle_f64x2(t[5], t[7], 0x88), s37b = _mm512_shuffle_f64x2(t[5], t[7], 0xDD);
    out[0] = _mm512_shuffle_f64x2(s04a, s04b, 0x88);
    out[4] = _mm512_shuffle_f64x2(s04a, s04b, 0xDD);
    out[2] = _mm512_shuffle_f64x2(s26a, s26b, 0x88);
    out[6] = _mm512_shuffle_f64x2(s26a, s26b, 0xDD);
    out[1] = _mm512_shuffle_f64x2(s15a, s15b, 0x88);
    out[5] = _mm512_shuffle_f64x2(s15a, s15b, 0xDD);
    out[3] = _mm512_shuffle_f64x2(s37a, s37b, 0x88);
    out[7] = _mm512_shuffle_f64x2(s37a, s37b, 0xDD);
  }
};

}  // namespace tavrel::detail
