// The Stockham passes and schedule, written once over a lane type and compiled once per instruction set (each
// including file defines OSTREL_ISA_NS and gets its own copy with its own flags).
//
// A pass of radix R = 2^r at half-span l maps a source of n values to a destination: with s = n/(R l) columns per
// group, group j < l and column k < s load v[t] = src[R s j + s t + k], run the r radix-2 stages of half-spans
// l, 2l, ..., (R/2) l in registers (stage q pairs v[2gL + u] with v[2gL + L + u], L = R/2^(q+1), under the twiddle
// T_q[g l + j]), and store v[p] at dst[j s + k + p n/R]. T_q is the table slice of half-span 2^q l, which starts
// at entry 2^q l - 1.
//
// Kernels of one pass shape (all give the same bits for a given product):
//   wide    s >= W: one vector holds W adjacent columns of one group, twiddles broadcast once per group;
//   narrow  s < W: one vector holds the s columns of W/s consecutive groups, one twiddle per lane;
//   first   radix 8 at l = 1 on the vector backends: the factors 1 and +-i of its first two stages applied
//           exactly (the sign of +-i read from table entries 2 and 5), the others as products.
// The scalar backend rounds each product term by term and skips the multiplications by the table's exact 1;
// the vector backends use fused products throughout.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "fft/complex.hpp"

namespace ostrel::OSTREL_ISA_NS {

template <int R>
inline constexpr int kLog2 = R == 2 ? 1 : R == 4 ? 2 : R == 8 ? 3 : 4;

// The r radix-2 stages of one radix-R butterfly on v (in place). t holds the R - 1 twiddles in stage order:
// stage q's 2^q twiddles start at t[2^q - 1]. With SkipUnit the first twiddle of every stage (the table's
// exact 1 in group 0) is not multiplied.
template <class L, int R, bool SkipUnit>
inline void butterflies(typename L::reg* v, const typename L::tw* t) {
  using reg = typename L::reg;
#pragma GCC unroll 4
  for (int q = 0; q < kLog2<R>; ++q) {
    const int half = R >> (q + 1);
    reg out[R];
#pragma GCC unroll 8
    for (int g = 0; g < (1 << q); ++g) {
#pragma GCC unroll 8
      for (int u = 0; u < half; ++u) {
        const reg a = v[2 * g * half + u];
        const reg b = v[2 * g * half + half + u];
        const reg tb = (SkipUnit && g == 0) ? b : L::mul(b, t[(1 << q) - 1 + g]);
        out[g * half + u] = L::add(a, tb);
        out[g * half + u + R / 2] = L::sub(a, tb);
      }
    }
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) v[i] = out[i];
  }
}

// Entry index of twiddle g of stage q for group j at half-span l.
inline std::uint64_t tw_index(std::uint64_t l, int q, int g, std::uint64_t j) {
  return (l << q) - 1 + static_cast<std::uint64_t>(g) * l + j;
}

template <class L, int R, bool SkipUnit>
void pass_wide(const Complex64* src, std::uint64_t n, Complex64* dst, std::uint64_t l, const Complex64* tw) {
  using reg = typename L::reg;
  using tw_t = typename L::tw;
  const std::uint64_t s = n / (R * l);
  const std::uint64_t out_stride = n / R;
  for (std::uint64_t j = 0; j < l; ++j) {
    tw_t t[R - 1];
#pragma GCC unroll 4
    for (int q = 0; q < kLog2<R>; ++q)
#pragma GCC unroll 8
      for (int g = 0; g < (1 << q); ++g) t[(1 << q) - 1 + g] = L::bcast(tw[tw_index(l, q, g, j)]);
    const Complex64* in = src + R * s * j;
    Complex64* out = dst + j * s;
    auto column = [&](std::uint64_t k, auto skip) {
      reg v[R];
#pragma GCC unroll 16
      for (int i = 0; i < R; ++i) v[i] = L::load(in + s * i + k);
      butterflies<L, R, decltype(skip)::value>(v, t);
#pragma GCC unroll 16
      for (int p = 0; p < R; ++p) L::store(out + k + p * out_stride, v[p]);
    };
    if (SkipUnit && j == 0) {
      for (std::uint64_t k = 0; k < s; k += L::W) column(k, std::true_type{});
    } else {
      for (std::uint64_t k = 0; k < s; k += L::W) column(k, std::false_type{});
    }
  }
}

template <class L, int R, int S>
void pass_narrow(const Complex64* src, std::uint64_t n, Complex64* dst, std::uint64_t l, const Complex64* tw) {
  using reg = typename L::reg;
  using tw_t = typename L::tw;
  constexpr int G = L::W / S;
  const std::uint64_t out_stride = n / R;
  for (std::uint64_t j = 0; j < l; j += G) {
    tw_t t[R - 1];
#pragma GCC unroll 4
    for (int q = 0; q < kLog2<R>; ++q)
#pragma GCC unroll 8
      for (int g = 0; g < (1 << q); ++g) t[(1 << q) - 1 + g] = L::template load_tw<S>(tw + tw_index(l, q, g, j));
    reg v[R];
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) v[i] = L::template load_groups<S>(src + R * S * j + S * i, R * S);
    butterflies<L, R, false>(v, t);
#pragma GCC unroll 16
    for (int p = 0; p < R; ++p) L::store(dst + j * S + p * out_stride, v[p]);
  }
}

// Radix 8 at l = 1 with exact rotations (vector backends, s = n/8 a multiple of W).
template <class L>
void pass_first_radix8(const Complex64* src, std::uint64_t n, Complex64* dst, const Complex64* tw) {
  using reg = typename L::reg;
  const std::uint64_t s = n / 8;
  const bool rho = tw[2].im > 0.0;   // T_2[1]: -i forward, +i inverse
  const bool rho2 = tw[5].im > 0.0;  // T_4[2]
  const typename L::tw w1 = L::bcast(tw[4]);
  const typename L::tw w3 = L::bcast(tw[6]);
  for (std::uint64_t k = 0; k < s; k += L::W) {
    reg x[8];
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) x[t] = L::load(src + s * t + k);
    reg a[4], b[4];
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
      a[t] = L::add(x[t], x[t + 4]);
      b[t] = L::sub(x[t], x[t + 4]);
    }
    const reg rb2 = L::rot(b[2], rho);
    const reg rb3 = L::rot(b[3], rho);
    const reg e[4] = {L::add(a[0], a[2]), L::add(b[0], rb2), L::sub(a[0], a[2]), L::sub(b[0], rb2)};
    const reg o[4] = {L::add(a[1], a[3]), L::add(b[1], rb3), L::sub(a[1], a[3]), L::sub(b[1], rb3)};
    const reg t[4] = {o[0], L::mul(o[1], w1), L::rot(o[2], rho2), L::mul(o[3], w3)};
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
      L::store(dst + k + s * p, L::add(e[p], t[p]));
      L::store(dst + k + s * (p + 4), L::sub(e[p], t[p]));
    }
  }
}

// Tries the table-driven pass with lane L (wide, then narrow); false when the shape does not fit L.
template <class L, int R>
bool try_table_pass(const Complex64* src, std::uint64_t n, Complex64* dst, std::uint64_t l, const Complex64* tw) {
  const std::uint64_t s = n / (R * l);
  if (s >= static_cast<std::uint64_t>(L::W)) {
    pass_wide<L, R, false>(src, n, dst, l, tw);
    return true;
  }
  if constexpr (L::W > 1) {
    if (s == 1 && l % L::W == 0) {
      pass_narrow<L, R, 1>(src, n, dst, l, tw);
      return true;
    }
    if constexpr (L::W == 4) {
      if (s == 2 && l % 2 == 0) {
        pass_narrow<L, R, 2>(src, n, dst, l, tw);
        return true;
      }
    }
  }
  return false;
}

// A vector backend: Wide is its own lane type, Half the next narrower one (or the same), FusedLane the last
// resort for the smallest shapes.
template <class Wide, class Half, class One>
struct VectorBackend {
  template <int R>
  static void table_pass(const Complex64* src, std::uint64_t n, Complex64* dst, std::uint64_t l, const Complex64* tw) {
    if (try_table_pass<Wide, R>(src, n, dst, l, tw)) return;
    if constexpr (!std::is_same_v<Wide, Half>) {
      if (try_table_pass<Half, R>(src, n, dst, l, tw)) return;
    }
    pass_wide<One, R, false>(src, n, dst, l, tw);
  }

  static void pass(int radix, const Complex64* src, std::uint64_t n, Complex64* dst, std::uint64_t l,
                   const Complex64* tw) {
    switch (radix) {
      case 2:
        table_pass<2>(src, n, dst, l, tw);
        return;
      case 4:
        table_pass<4>(src, n, dst, l, tw);
        return;
      case 8:
        if (l == 1 && n >= 16) {
          if (n / 8 >= static_cast<std::uint64_t>(Wide::W)) {
            pass_first_radix8<Wide>(src, n, dst, tw);
          } else {
            pass_first_radix8<Half>(src, n, dst, tw);
          }
          return;
        }
        table_pass<8>(src, n, dst, l, tw);
        return;
      default:
        table_pass<16>(src, n, dst, l, tw);
        return;
    }
  }
};

struct ScalarBackend {
  static void pass(int radix, const Complex64* src, std::uint64_t n, Complex64* dst, std::uint64_t l,
                   const Complex64* tw) {
    switch (radix) {
      case 2:
        pass_wide<ScalarLane, 2, true>(src, n, dst, l, tw);
        return;
      case 4:
        pass_wide<ScalarLane, 4, true>(src, n, dst, l, tw);
        return;
      case 8:
        pass_wide<ScalarLane, 8, true>(src, n, dst, l, tw);
        return;
      default:
        pass_wide<ScalarLane, 16, true>(src, n, dst, l, tw);
        return;
    }
  }
};

}  // namespace ostrel::OSTREL_ISA_NS
