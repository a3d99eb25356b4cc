// Four-lane vector traits (AVX2 with FMA). Include only from files compiled with -mavx2 -mfma.
#pragma once

#include <immintrin.h>

namespace tavrel::detail {

struct VecAvx2 {
  static constexpr std::size_t W = 4;
  static constexpr bool kStreams = true;
  using reg = __m256d;
  static reg load(const double* p) noexcept { return _mm256_loadu_pd(p); }
  static void store(double* p, reg v) noexcept { _mm256_storeu_pd(p, v); }
  static void stream(double* p, reg v) noexcept { _mm256_stream_pd(p, v); }  // p aligned to 32 bytes
  static void fence() noexcept { _mm_sfence(); }
  static reg zero() noexcept { return _mm256_setzero_pd(); }
  static reg set1(double v) noexcept { return _mm256_set1_pd(v); }
  static reg add(reg a, reg b) noexcept { return _mm256_add_pd(a, b); }
  static reg sub(reg a, reg b) noexcept { return _mm256_sub_pd(a, b); }
  static reg mul(reg a, reg b) noexcept { return _mm256_mul_pd(a, b); }
  static reg div(reg a, reg b) noexcept { return _mm256_div_pd(a, b); }
  static reg fmadd(reg a, reg b, reg c) noexcept { return _mm256_fmadd_pd(a, b, c); }
  static reg keep_greater(reg p, reg q) noexcept { return _mm256_max_pd(p, q); }
  static reg keep_less(reg p, reg q) noexcept { return _mm256_min_pd(p, q); }
  // Bit i set when lane i of a equals lane i of b (ordered: NaN equals nothing).
  static unsigned eq_mask(reg a, reg b) noexcept {
    return unsigned(_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_EQ_OQ)));
  }
  // acc with every bit set in which a and b differ, and whether any bit of acc is set.
  static reg or_differences(reg acc, reg a, reg b) noexcept { return _mm256_or_pd(acc, _mm256_xor_pd(a, b)); }
  static bool any_bit(reg v) noexcept {
    const __m256i bits = _mm256_castpd_si256(v);
    return _mm256_testz_si256(bits, bits) == 0;
  }
};

}  // namespace tavrel::detail
