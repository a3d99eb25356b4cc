// Two-lane vector traits (SSE2, part of the x86-64 baseline). SSE2 has no fused multiply-add: each fused step
// is the C library's correctly rounded fma per lane, which gives the same bits as a hardware fused step.
#pragma once

#include <emmintrin.h>

#include <cmath>

namespace tavrel::detail {

struct VecSse2 {
  static constexpr std::size_t W = 2;
  static constexpr bool kStreams = false;
  using reg = __m128d;
  static reg load(const double* p) noexcept { return _mm_loadu_pd(p); }
  static void store(double* p, reg v) noexcept { _mm_storeu_pd(p, v); }
  static void stream(double* p, reg v) noexcept { _mm_storeu_pd(p, v); }  // unused: no streaming path
  static void fence() noexcept {}
  static reg zero() noexcept { return _mm_setzero_pd(); }
  static reg set1(double v) noexcept { return _mm_set1_pd(v); }
  static reg add(reg a, reg b) noexcept { return _mm_add_pd(a, b); }
  static reg sub(reg a, reg b) noexcept { return _mm_sub_pd(a, b); }
  static reg mul(reg a, reg b) noexcept { return _mm_mul_pd(a, b); }
  static reg div(reg a, reg b) noexcept { return _mm_div_pd(a, b); }
  // a * b + c with one rounding.
  static reg fmadd(reg a, reg b, reg c) noexcept {
    alignas(16) double x[2], y[2], z[2];
    _mm_store_pd(x, a);
    _mm_store_pd(y, b);
    _mm_store_pd(z, c);
    return _mm_set_pd(std::fma(x[1], y[1], z[1]), std::fma(x[0], y[0], z[0]));
  }
  // p if p > q else q (maxpd returns its second operand on ties and NaNs), and the mirror for min.
  static reg keep_greater(reg p, reg q) noexcept { return _mm_max_pd(p, q); }
  static reg keep_less(reg p, reg q) noexcept { return _mm_min_pd(p, q); }
  // Bit i set when lane i of a equals lane i of b (ordered: NaN equals nothing).
  static unsigned eq_mask(reg a, reg b) noexcept { return unsigned(_mm_movemask_pd(_mm_cmpeq_pd(a, b))); }
  // acc with every bit set in which a and b differ, and whether any bit of acc is set.
  static reg or_differences(reg acc, reg a, reg b) noexcept { return _mm_or_pd(acc, _mm_xor_pd(a, b)); }
  static bool any_bit(reg v) noexcept {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_castpd_si128(v), _mm_setzero_si128())) != 0xffff;
  }
};

}  // namespace tavrel::detail
