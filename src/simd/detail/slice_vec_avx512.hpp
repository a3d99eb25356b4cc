// Eight-lane vector traits (AVX-512F). Include only from files compiled with the AVX-512 flags.
#pragma once

#include <immintrin.h>

namespace tavrel::detail {

struct VecAvx512 {
  static constexpr std::size_t W = 8;
  static constexpr bool kStreams = true;
  using reg = __m512d;
  static reg load(const double* p) noexcept { return _mm512_loadu_pd(p); }
  static void store(double* p, reg v) noexcept { _mm512_storeu_pd(p, v); }
  static void stream(double* p, reg v) noexcept { _mm512_stream_pd(p, v); }  // p aligned to 64 bytes
  static void fence() noexcept { _mm_sfence(); }
  static reg zero() noexcept { return _mm512_setzero_pd(); }
  static reg set1(double v) noexcept { return _mm512_set1_pd(v); }
  static reg add(reg a, reg b) noexcept { return _mm512_add_pd(a, b); }
  static reg sub(reg a, reg b) noexcept { return _mm512_sub_pd(a, b); }
  static reg mul(reg a, reg b) noexcept { return _mm512_mul_pd(a, b); }
  static reg div(reg a, reg b) noexcept { return _mm512_div_pd(a, b); }
  static reg fmadd(reg a, reg b, reg c) noexcept { return _mm512_fmadd_pd(a, b, c); }
  static reg keep_greater(reg p, reg q) noexcept { return _mm512_max_pd(p, q); }
  static reg keep_less(reg p, reg q) noexcept { return _mm512_min_pd(p, q); }
  // Bit i set when lane i of a equals lane i of b (ordered: NaN equals nothing).
  static unsigned eq_mask(reg a, reg b) noexcept { return unsigned(_mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ)); }
  // acc with every bit set in which a and b differ, and whether any bit of acc is set.
  static reg or_differences(reg acc, reg a, reg b) noexcept {
    return _mm512_castsi512_pd(_mm512_or_si512(
        _mm512_castpd_si512(acc), _mm512_xor_si512(_mm512_castpd_si512(a), _mm512_castpd_si512(b))));
  }
  static bool any_bit(reg v) noexcept { return _mm512_test_epi64_mask(_mm512_castpd_si512(v), _mm512_castpd_si512(v)) != 0; }
};

}  // namespace tavrel::detail
