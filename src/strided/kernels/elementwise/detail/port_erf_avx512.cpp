// The in-house error function eight lanes at a time, and the unit-stride erf and gelu members built on it.
//
// Every lane takes the steps of port_erf for its own argument: each band's formula is evaluated (only when some
// lane lies in the band) with the same IEEE operations in the same order, and each lane keeps the result of its
// band. Multiply and add stay separate instructions, so the bits are the scalar function's, NaN payloads and
// signed zeros included.
// GCC 12 expands the 512-bit shift intrinsics with a placeholder operand that it then reports as uninitialized;
// the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "strided/kernels/elementwise/detail/port_erf.hpp"
#include "strided/kernels/elementwise/detail/port_erf_lanes.hpp"

namespace zuna::detail {

namespace {

using V = __m512d;
using I = __m512i;
using M = __mmask8;

inline V splat(double d) { return _mm512_set1_pd(d); }
inline V words(std::uint32_t hi, std::uint32_t lo) {
  return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>((std::uint64_t{hi} << 32) | lo)));
}
inline V add(V a, V b) { return _mm512_add_pd(a, b); }
inline V sub(V a, V b) { return _mm512_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm512_mul_pd(a, b); }
inline V div(V a, V b) { return _mm512_div_pd(a, b); }
inline V neg(V a) { return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN))); }
inline V abs_of(V a) {
  return _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MAX)));
}
// The high word of each lane (sign included), as a 64-bit lane.
inline I high_words(V x) { return _mm512_srli_epi64(_mm512_castpd_si512(x), 32); }
inline M below(I words, std::uint32_t bound) { return _mm512_cmplt_epu64_mask(words, _mm512_set1_epi64(bound)); }
inline M above(I words, std::uint32_t bound) { return _mm512_cmpgt_epu64_mask(words, _mm512_set1_epi64(bound)); }

// p0 + s·(p1 + s·(... + s·pn)), innermost first, as written in the scalar function.
template <std::size_t N>
inline V horner(V s, const V (&c)[N]) {
  V acc = c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;) acc = add(c[i], mul(s, acc));
  return acc;
}

// port_exp for the `live` lanes, whose |x| < 700 (the erf tail's arguments lie within (-40, 1)): the overflow,
// underflow and NaN branches and the subnormal scaling are never taken there. The other lanes' results are not
// used; a branch no live lane takes is not evaluated.
V exp_lanes(V x, M live) {
  const I hw = high_words(x);
  const I hx = _mm512_and_si512(hw, _mm512_set1_epi64(0x7fffffff));
  const M negative = _mm512_cmpneq_epu64_mask(_mm512_and_si512(hw, _mm512_set1_epi64(0x80000000)),
                                              _mm512_setzero_si512());
  const M reduced = above(hx, 0x3fd62e42);  // |x| > 0.5 ln2: k != 0
  const M near = below(hx, 0x3FF0A2B2);      // |x| < 1.5 ln2: k = ±1
  const M tiny = below(hx, 0x3e300000);      // |x| < 2^-28 (and not reduced)
  const V ln2hi = words(0x3fe62e42, 0xfee00000), ln2lo = words(0x3dea39ef, 0x35793c76);

  // k = ±1 band: hi = x ∓ ln2hi, lo = ±ln2lo.
  const V hi_near = sub(x, _mm512_mask_blend_pd(negative, ln2hi, neg(ln2hi)));
  const V lo_near = _mm512_mask_blend_pd(negative, ln2lo, neg(ln2lo));
  const I k_near = _mm512_mask_blend_epi64(negative, _mm512_set1_epi64(1), _mm512_set1_epi64(-1));
  // General band: k = trunc(x/ln2 ± 0.5), hi = x - k·ln2hi, lo = k·ln2lo.
  const V half = _mm512_mask_blend_pd(negative, splat(0.5), splat(-0.5));
  const I k_far = _mm512_cvttpd_epi64(add(mul(words(0x3ff71547, 0x652b82fe), x), half));
  const V t_far = _mm512_cvtepi64_pd(k_far);
  const V hi_far = sub(x, mul(t_far, ln2hi));
  const V lo_far = mul(t_far, ln2lo);

  const V hi = _mm512_mask_blend_pd(near, hi_far, hi_near);
  const V lo = _mm512_mask_blend_pd(near, lo_far, lo_near);
  const I k = _mm512_mask_blend_epi64(near, k_far, k_near);
  const V xr = _mm512_mask_blend_pd(reduced, x, sub(hi, lo));

  static const V kP[5] = {words(0x3FC55555, 0x5555553E), words(0xBF66C16C, 0x16BEBD93), words(0x3F11566A, 0xAF25DE2C),
                          words(0xBEBBBD41, 0xC5D26BF1), words(0x3E663769, 0x72BEA4D0)};
  const V t = mul(xr, xr);
  const V c = sub(xr, mul(t, horner(t, kP)));
  const V one = splat(1.0), two = splat(2.0);
  V out = _mm512_setzero_pd();
  if (live & ~reduced) {
    // k == 0: 1 - ((x·c)/(c - 2) - x).
    out = sub(one, sub(div(mul(xr, c), sub(c, two)), xr));
  }
  if (live & reduced) {
    // k != 0: (1 - ((lo - (x·c)/(2 - c)) - hi)) · 2^k, by adding k to the exponent.
    const V y = sub(one, sub(sub(lo, div(mul(xr, c), sub(two, c))), hi));
    const V scaled = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(y), _mm512_slli_epi64(k, 52)));
    out = _mm512_mask_blend_pd(reduced, out, scaled);
  }
  return _mm512_mask_blend_pd(_mm512_kandn(reduced, tiny), out, add(one, x));
}

// erfc(|x|) for lanes with 0.84375 <= |x| < 6 (other lanes give values that are not used).
V erfc_tail_lanes(V x, I ix) {
  const V one = splat(1.0);
  const M mid = below(ix, 0x3ff40000);  // |x| < 1.25
  const V ax = abs_of(x);
  V out = _mm512_setzero_pd();
  if (mid) {
    static const V kPa[7] = {words(0xBF6359B8, 0xBEF77538), words(0x3FDA8D00, 0xAD92B34D), words(0xBFD7D240, 0xFBB8C3F1),
                             words(0x3FD45FCA, 0x805120E4), words(0xBFBC6398, 0x3D3E28EC), words(0x3FA22A36, 0x599795EB),
                             words(0xBF61BF38, 0x0A96073F)};
    static const V kQa[7] = {splat(1.0), words(0x3FBB3E66, 0x18EEE323), words(0x3FE14AF0, 0x92EB6F33),
                             words(0x3FB2635C, 0xD99FE9A7), words(0x3FC02660, 0xE763351F), words(0x3F8BEDC2, 0x6B51DD1C),
                             words(0x3F888B54, 0x5735151D)};
    const V s = sub(ax, one);
    const V p = horner(s, kPa);
    const V q = horner(s, kQa);
    out = sub(sub(one, words(0x3FEB0AC1, 0x60000000)), div(p, q));
  }
  if (mid == 0xff) return out;
  const M near = below(ix, 0x4006db6d);  // |x| < 1/0.35
  const V s = div(one, mul(ax, ax));
  static const V kRa[8] = {words(0xBF843412, 0x600D6435), words(0xBFE63416, 0xE4BA7360), words(0xC0251E04, 0x41B0E726),
                           words(0xC04F300A, 0xE4CBA38D), words(0xC0644CB1, 0x84282266), words(0xC067135C, 0xEBCCABB2),
                           words(0xC0545265, 0x57E4D2F2), words(0xC023A0EF, 0xC69AC25C)};
  static const V kSa[9] = {splat(1.0),
                           words(0x4033A6B9, 0xBD707687), words(0x4061350C, 0x526AE721), words(0x407B290D, 0xD58A1A71),
                           words(0x40842B19, 0x21EC2868), words(0x407AD021, 0x57700314), words(0x405B28A3, 0xEE48AE2C),
                           words(0x401A47EF, 0x8E484A93), words(0xBFAEEFF2, 0xEE749A62)};
  static const V kRb[7] = {words(0xBF843412, 0x39E86F4A), words(0xBFE993BA, 0x70C285DE), words(0xC031C209, 0x555F995A),
                           words(0xC064145D, 0x43C5ED98), words(0xC083EC88, 0x1375F228), words(0xC0900461, 0x6A2E5992),
                           words(0xC07E384E, 0x9BDC383F)};
  static const V kSb[8] = {splat(1.0),
                           words(0x403E568B, 0x261D5190), words(0x40745CAE, 0x221B9F0A), words(0x409802EB, 0x189D5118),
                           words(0x40A8FFB7, 0x688C246A), words(0x40A3F219, 0xCEDF3BE6), words(0x407DA874, 0xE79FE763),
                           words(0xC03670E2, 0x42712D62)};
  V r = horner(s, kRb), big_s = horner(s, kSb);
  if (near & ~mid) {
    r = _mm512_mask_blend_pd(near, r, horner(s, kRa));
    big_s = _mm512_mask_blend_pd(near, big_s, horner(s, kSa));
  }
  const V z = _mm512_castsi512_pd(
      _mm512_and_si512(_mm512_castpd_si512(ax), _mm512_set1_epi64(static_cast<long long>(0xFFFFFFFF00000000ULL))));
  const M live = static_cast<M>(~mid);
  const V e1 = exp_lanes(sub(mul(neg(z), z), splat(0.5625)), live);
  const V e2 = exp_lanes(add(mul(sub(z, ax), add(z, ax)), div(r, big_s)), live);
  return _mm512_mask_blend_pd(mid, div(mul(e1, e2), ax), out);
}

V erf_lanes(V x) {
  const I hw = high_words(x);
  const I ix = _mm512_and_si512(hw, _mm512_set1_epi64(0x7fffffff));
  const M negative = _mm512_cmpneq_epu64_mask(_mm512_and_si512(hw, _mm512_set1_epi64(0x80000000)),
                                              _mm512_setzero_si512());
  const M special = static_cast<M>(~below(ix, 0x7ff00000));  // NaN or ±inf
  const M tiny = below(ix, 0x3e300000);
  const M small = below(ix, 0x3feb0000);
  const M tail = below(ix, 0x40180000);
  const V one = splat(1.0);
  V out;
  // |x| >= 6: 1 - 2^-1022 (which rounds to 1), then the sign.
  out = sub(one, words(0x00100000, 0));
  if (tail & ~small) out = _mm512_mask_blend_pd(tail, out, sub(one, erfc_tail_lanes(x, ix)));
  out = _mm512_mask_blend_pd(negative, out, neg(out));
  if (small & ~tiny) {
    static const V kPp[5] = {words(0x3FC06EBA, 0x8214DB68), words(0xBFD4CD7D, 0x691CB913), words(0xBF9D2A51, 0xDBD7194F),
                             words(0xBF77A291, 0x236668E4), words(0xBEF8EAD6, 0x120016AC)};
    static const V kQq[6] = {splat(1.0),
                             words(0x3FD97779, 0xCDDADC09), words(0x3FB0A54C, 0x5536CEBA), words(0x3F74D022, 0xC4D36B0F),
                             words(0x3F215DC9, 0x221C1A10), words(0xBED09C43, 0x42A26120)};
    const V z = mul(x, x);
    const V y = div(horner(z, kPp), horner(z, kQq));
    out = _mm512_mask_blend_pd(small, out, add(x, mul(x, y)));
  }
  if (tiny) {
    const V t = mul(splat(0.125), add(mul(splat(8.0), x), mul(words(0x3FF06EBA, 0x8214DB69), x)));
    out = _mm512_mask_blend_pd(tiny, out, t);
  }
  if (special) {
    const V sign = _mm512_mask_blend_pd(negative, splat(0.0), splat(2.0));
    out = _mm512_mask_blend_pd(special, out, add(sub(one, sign), div(one, x)));
  }
  return out;
}

// Lanes per block of the band sort below.
constexpr std::uint64_t kBlock = 256;

// erf of x[0, n) into out[0, n) (n <= kBlock; `out` may be `x`). Each band has its own cost (the tail's two
// exponentials and divisions dominate), and a vector evaluates every band some lane lies in; so the values are
// first sorted by band (small bands with the special values, 0.84375 <= |x| < 1.25, 1.25 <= |x| < 6), each band's
// values go through erf_lanes in vectors of that band alone, and the results are put back at their positions.
void erf_block(const double* x, double* out, std::uint64_t n) noexcept {
  alignas(64) double values[3][kBlock];
  alignas(64) std::int64_t places[3][kBlock];
  std::uint64_t count[3] = {0, 0, 0};
  const I step = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  for (std::uint64_t j = 0; j < n; j += 8) {
    const M live = n - j >= 8 ? M{0xff} : static_cast<M>((1u << (n - j)) - 1u);
    const V v = _mm512_maskz_loadu_pd(live, x + j);
    const I ix = _mm512_and_si512(high_words(v), _mm512_set1_epi64(0x7fffffff));
    const M banded = _mm512_kandn(below(ix, 0x3feb0000), below(ix, 0x40180000));
    const M mid = banded & below(ix, 0x3ff40000);
    const M bands[3] = {static_cast<M>(live & ~banded), static_cast<M>(live & mid),
                        static_cast<M>(live & banded & ~mid)};
    const I at = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(j)), step);
    for (int b = 0; b < 3; ++b) {
      if (!bands[b]) continue;
      _mm512_mask_compressstoreu_pd(values[b] + count[b], bands[b], v);
      _mm512_mask_compressstoreu_epi64(places[b] + count[b], bands[b], at);
      count[b] += static_cast<std::uint64_t>(__builtin_popcount(bands[b]));
    }
  }
  for (int b = 0; b < 3; ++b) {
    for (std::uint64_t k = 0; k < count[b]; k += 8) {
      const M live = count[b] - k >= 8 ? M{0xff} : static_cast<M>((1u << (count[b] - k)) - 1u);
      const V r = erf_lanes(_mm512_maskz_loadu_pd(live, values[b] + k));
      _mm512_mask_i64scatter_pd(out, live, _mm512_maskz_loadu_epi64(live, places[b] + k), r, 8);
    }
  }
}

}  // namespace

void erf_run_avx512(const double* in, double* out, std::uint64_t n) noexcept {
  for (std::uint64_t j = 0; j < n; j += kBlock) erf_block(in + j, out + j, n - j < kBlock ? n - j : kBlock);
}

// (erf(x · 1/√2) + 1) · (x · 0.5), the gelu formula's steps.
void gelu_run_avx512(const double* in, double* out, std::uint64_t n) noexcept {
  alignas(64) double e[kBlock];
  for (std::uint64_t j0 = 0; j0 < n; j0 += kBlock) {
    const std::uint64_t len = n - j0 < kBlock ? n - j0 : kBlock;
    for (std::uint64_t j = 0; j < len; j += 8) {
      const M live = len - j >= 8 ? M{0xff} : static_cast<M>((1u << (len - j)) - 1u);
      _mm512_mask_storeu_pd(e + j, live, mul(_mm512_maskz_loadu_pd(live, in + j0 + j), splat(0.7071067811865476)));
    }
    erf_block(e, e, len);
    for (std::uint64_t j = 0; j < len; j += 8) {
      const M live = len - j >= 8 ? M{0xff} : static_cast<M>((1u << (len - j)) - 1u);
      const V x = _mm512_maskz_loadu_pd(live, in + j0 + j);
      _mm512_mask_storeu_pd(out + j0 + j, live, mul(add(_mm512_maskz_loadu_pd(live, e + j), splat(1.0)), mul(x, splat(0.5))));
    }
  }
}

// exp(0 - (x·x)·0.5) · x · 0.3989422804014327 + (erf(x · 1/√2) + 1) · 0.5, the gelu derivative's steps; the
// exponential is the C library's, called once per element as the scalar formula does (same function, same
// bits), the error function runs in lanes.
void gelu_backward_run_avx512(const double* in, double* out, std::uint64_t n) noexcept {
  alignas(64) double e[kBlock];
  alignas(64) double g[kBlock];
  for (std::uint64_t j0 = 0; j0 < n; j0 += kBlock) {
    const std::uint64_t len = n - j0 < kBlock ? n - j0 : kBlock;
    for (std::uint64_t j = 0; j < len; j += 8) {
      const M live = len - j >= 8 ? M{0xff} : static_cast<M>((1u << (len - j)) - 1u);
      const V x = _mm512_maskz_loadu_pd(live, in + j0 + j);
      _mm512_mask_storeu_pd(e + j, live, mul(x, splat(0.7071067811865476)));
      _mm512_mask_storeu_pd(g + j, live, sub(splat(0.0), mul(mul(x, x), splat(0.5))));
    }
    erf_block(e, e, len);
    for (std::uint64_t j = 0; j < len; ++j) g[j] = std::exp(g[j]);
    for (std::uint64_t j = 0; j < len; j += 8) {
      const M live = len - j >= 8 ? M{0xff} : static_cast<M>((1u << (len - j)) - 1u);
      const V x = _mm512_maskz_loadu_pd(live, in + j0 + j);
      const V slope = mul(mul(_mm512_maskz_loadu_pd(live, g + j), x), splat(0.3989422804014327));
      const V level = mul(add(_mm512_maskz_loadu_pd(live, e + j), splat(1.0)), splat(0.5));
      _mm512_mask_storeu_pd(out + j0 + j, live, add(slope, level));
    }
  }
}

}  // namespace zuna::detail
