// The building blocks of the fixed-length codelets, one template per construction, instantiated per row of the
// descriptor table (codelets.def). Baseline code: one complex value per two-lane SSE2 vector, every product
// rounded before it is added, no fused multiply-add, so the results are the same on every processor.
//
// S is the exponent sign: -1 forward, +1 inverse (unscaled). All kernels work in place on contiguous values.
//
// Constructions:
//   Inline<M, F>  the written-out transforms of M = 2 .. 8. Two flavours differ in the 5- and 7-point forms:
//                 Pfa (the composite codelets: 5-point cosine sums added to x0 last, 7-point constants
//                 0.6234898018587336 and 0.4338837391175582 one unit above the nearest doubles) and Leaf (the
//                 small leaves: every cosine sum starts from x0, nearest constants).
//   Direct<P>     a prime by symmetric pairs: a_j = x_j + x_(p-j), b_j = x_j - x_(p-j); X0 = x0 + a_1 + ... ;
//                 C_k = x0 + c(k,1) a_1 + ..., S_k = s(k,1) b_1 + ...; X_k = C_k + S i S_k, X_(p-k) = C_k - S i S_k,
//                 c(k,j), s(k,j) the cosine and sine of (2 pi (j k))/p with the product not reduced.
//   Pfa<A, B>     prime-factor: row b of the B x A working array holds x[(B a + A b) mod N]; rows transformed by
//                 the A-point stage, columns by the B-point stage; column k1's output k2 goes to
//                 X[(eA k1 + eB k2) mod N], eA = B (B^-1 mod A), eB = A (A^-1 mod B); no twiddle factors.
//   Ct<A, B>      one Cooley-Tukey step: the A-point stage over each stride-B column j, times w_N^(j k1) (the
//                 cosine and sine of (2 pi e)/N for e = j k1; with Exact the eighth turns are the exact values),
//                 then the B-point stage over each row k1, written to X[k1 + A k2].
// A stage of 2 .. 8 points is inline code; from 9 points on it calls the leaf codelet of that length and
// direction (Leaf<M>) on a contiguous block of the codelet's own stack storage.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fft/complex.hpp"

namespace ostrel::codelet {

struct C {
  __m128d v;
};
inline C ld(const Complex64* p) noexcept { return {_mm_loadu_pd(&p->re)}; }
inline void st(Complex64* p, C a) noexcept { _mm_storeu_pd(&p->re, a.v); }
inline C operator+(C a, C b) noexcept { return {_mm_add_pd(a.v, b.v)}; }
inline C operator-(C a, C b) noexcept { return {_mm_sub_pd(a.v, b.v)}; }
inline C operator*(double k, C a) noexcept { return {_mm_mul_pd(_mm_set1_pd(k), a.v)}; }
inline C swap(C a) noexcept { return {_mm_shuffle_pd(a.v, a.v, 1)}; }
// Multiplication by S*i, exact: +i maps (re, im) to (-im, re), -i to (im, -re).
template <int S>
inline C rot(C a) noexcept {
  const __m128d mask = S > 0 ? _mm_set_pd(0.0, -0.0) : _mm_set_pd(-0.0, 0.0);
  return {_mm_xor_pd(swap(a).v, mask)};
}
// z * w = (zr wr - zi wi, zi wr + zr wi), each product rounded before the sum.
inline C cmul(C z, Complex64 w) noexcept {
  const __m128d lo = _mm_mul_pd(z.v, _mm_set1_pd(w.re));
  const __m128d hi = _mm_mul_pd(swap(z).v, _mm_set1_pd(w.im));
  return {_mm_add_pd(lo, _mm_xor_pd(hi, _mm_set_pd(0.0, -0.0)))};
}

enum class Flavor { Pfa, Leaf };
enum class Twiddles { General, Exact };

// ---- inline transforms of 2 .. 8 points ------------------------------------------------------------------------
// Written over a value type T with +, -, a real constant times T and rot<S>: C here, and the vector types of the
// files that vectorise the radix stages (each in its own instruction-set namespace).

template <int S, class T>
inline void k2(T* x) noexcept {
  const T a = x[0], b = x[1];
  x[0] = a + b;
  x[1] = a - b;
}

template <int S, class T>
inline void k3(T* x) noexcept {
  const T t = x[1] + x[2];
  const T v = 0.8660254037844386 * (x[1] - x[2]);
  const T g = x[0] - 0.5 * t;
  x[0] = x[0] + t;
  x[1] = g + rot<S>(v);
  x[2] = g - rot<S>(v);
}

template <int S, class T>
inline void k4(T* x) noexcept {
  const T p = x[0] + x[2], q = x[1] + x[3], r = x[0] - x[2], d = rot<S>(x[1] - x[3]);
  x[0] = p + q;
  x[2] = p - q;
  x[1] = r + d;
  x[3] = r - d;
}

template <int S, Flavor F, class T>
inline void k5(T* x) noexcept {
  constexpr double c1 = 0.30901699437494745, c2 = -0.8090169943749475;
  constexpr double s1 = 0.9510565162951535, s2 = 0.5877852522924731;
  const T x0 = x[0];
  const T a1 = x[1] + x[4], a2 = x[2] + x[3], b1 = x[1] - x[4], b2 = x[2] - x[3];
  T r1, r2;
  if constexpr (F == Flavor::Pfa) {
    r1 = (c1 * a1 + c2 * a2) + x0;
    r2 = (c2 * a1 + c1 * a2) + x0;
  } else {
    r1 = (x0 + c1 * a1) + c2 * a2;
    r2 = (x0 + c2 * a1) + c1 * a2;
  }
  const T u1 = rot<S>(s1 * b1 + s2 * b2), u2 = rot<S>(s2 * b1 - s1 * b2);
  x[0] = (x0 + a1) + a2;
  x[1] = r1 + u1;
  x[4] = r1 - u1;
  x[2] = r2 + u2;
  x[3] = r2 - u2;
}

template <int S, class T>
inline void k6(T* x) noexcept {
  T e[3] = {x[0], x[2], x[4]};
  T o[3] = {x[3], x[5], x[1]};
  k3<S>(e);
  k3<S>(o);
  x[0] = e[0] + o[0];
  x[3] = e[0] - o[0];
  x[4] = e[1] + o[1];
  x[1] = e[1] - o[1];
  x[2] = e[2] + o[2];
  x[5] = e[2] - o[2];
}

template <int S, Flavor F, class T>
inline void k7(T* x) noexcept {
  // Pfa: the stored constants of the composite codelets; Leaf: the nearest doubles.
  constexpr double c1 = F == Flavor::Pfa ? 0.6234898018587336 : 0.6234898018587335;
  constexpr double c2 = -0.2225209339563144, c3 = -0.9009688679024191;
  constexpr double s1 = 0.7818314824680298, s2 = 0.9749279121818236;
  constexpr double s3 = F == Flavor::Pfa ? 0.4338837391175582 : 0.4338837391175581;
  const T x0 = x[0];
  const T a1 = x[1] + x[6], a2 = x[2] + x[5], a3 = x[3] + x[4];
  const T b1 = x[1] - x[6], b2 = x[2] - x[5], b3 = x[3] - x[4];
  const T r1 = ((x0 + c1 * a1) + c2 * a2) + c3 * a3;
  const T r2 = ((x0 + c2 * a1) + c3 * a2) + c1 * a3;
  const T r3 = ((x0 + c3 * a1) + c1 * a2) + c2 * a3;
  const T u1 = rot<S>((s1 * b1 + s2 * b2) + s3 * b3);
  const T u2 = rot<S>((s2 * b1 + (-s3) * b2) + (-s1) * b3);
  const T u3 = rot<S>((s3 * b1 + (-s1) * b2) + s2 * b3);
  x[0] = ((x0 + a1) + a2) + a3;
  x[1] = r1 + u1;
  x[6] = r1 - u1;
  x[2] = r2 + u2;
  x[5] = r2 - u2;
  x[3] = r3 + u3;
  x[4] = r3 - u3;
}

template <int S, class T>
inline void k8(T* x) noexcept {
  constexpr double h = 0.7071067811865476;
  T e[4] = {x[0], x[2], x[4], x[6]};
  T o[4] = {x[1], x[3], x[5], x[7]};
  k4<S>(e);
  k4<S>(o);
  // w = e^(S 2 pi i/8): w z and w^3 z from sums and differences of the two parts, times sqrt(1/2).
  const T r1 = rot<S>(o[1]), r3 = rot<S>(o[3]);
  const T w1 = h * (o[1] + r1);
  const T w3 = h * (r3 - o[3]);
  const T t2 = rot<S>(o[2]);
  x[0] = e[0] + o[0];
  x[4] = e[0] - o[0];
  x[2] = e[2] + t2;
  x[6] = e[2] - t2;
  x[1] = e[1] + w1;
  x[5] = e[1] - w1;
  x[3] = e[3] + w3;
  x[7] = e[3] - w3;
}

template <int M, Flavor F, int S, class T>
inline void inline_dft(T* x) noexcept {
  if constexpr (M == 1) {
  } else if constexpr (M == 2) {
    k2<S>(x);
  } else if constexpr (M == 3) {
    k3<S>(x);
  } else if constexpr (M == 4) {
    k4<S>(x);
  } else if constexpr (M == 5) {
    k5<S, F>(x);
  } else if constexpr (M == 6) {
    k6<S>(x);
  } else if constexpr (M == 7) {
    k7<S, F>(x);
  } else {
    static_assert(M == 8);
    k8<S>(x);
  }
}

// ---- leaves called by the stages (specialised in codelets.hpp from the descriptor table) -----------------------

template <int M>
struct Leaf;

// One stage of M points on a contiguous block, in place.
template <int M, Flavor F, int S>
inline void stage(Complex64* p) {
  if constexpr (M <= 8) {
    C x[M];
#pragma GCC unroll 8
    for (int i = 0; i < M; ++i) x[i] = ld(p + i);
    inline_dft<M, F, S>(x);
#pragma GCC unroll 8
    for (int i = 0; i < M; ++i) st(p + i, x[i]);
  } else if constexpr (S < 0) {
    Leaf<M>::fwd(p);
  } else {
    Leaf<M>::inv(p);
  }
}

// ---- direct prime transforms --------------------------------------------------------------------------------

template <int P>
struct PrimeTables {
  static constexpr int m = (P - 1) / 2;
  std::array<double, m * m> c;
  std::array<double, m * m> s;
  static PrimeTables build() {
    PrimeTables t{};
    for (int k = 1; k <= m; ++k)
      for (int j = 1; j <= m; ++j) {
        const double theta = (6.283185307179586 * static_cast<double>(j * k)) / static_cast<double>(P);
        t.c[(k - 1) * m + (j - 1)] = std::cos(theta);
        t.s[(k - 1) * m + (j - 1)] = std::sin(theta);
      }
    return t;
  }
  static const PrimeTables table;
};
template <int P>
const PrimeTables<P> PrimeTables<P>::table = PrimeTables<P>::build();

// The cosine and sine tables of PrimeTables<p> (row k - 1 holds c(k, 1 .. m)) for p = 11, 13, 17, 19 and 23, from
// the baseline file that owns them (radix_stages.cpp); null for other p.
struct PrimeConstants {
  const double* c;
  const double* s;
};
PrimeConstants prime_constants(int p) noexcept;

template <int P, int S>
void direct_prime(Complex64* p) {
  constexpr int m = (P - 1) / 2;
  const PrimeTables<P>& t = PrimeTables<P>::table;
  const C x0 = ld(p);
  C a[m], b[m];
  for (int j = 1; j <= m; ++j) {
    const C u = ld(p + j), v = ld(p + P - j);
    a[j - 1] = u + v;
    b[j - 1] = u - v;
  }
  C sum = x0;
  for (int j = 0; j < m; ++j) sum = sum + a[j];
  for (int k = 1; k <= m; ++k) {
    const double* ck = &t.c[(k - 1) * m];
    const double* sk = &t.s[(k - 1) * m];
    C cs = x0;
    C ss = sk[0] * b[0];
    cs = cs + ck[0] * a[0];
    for (int j = 1; j < m; ++j) {
      cs = cs + ck[j] * a[j];
      ss = ss + sk[j] * b[j];
    }
    const C r = rot<S>(ss);
    st(p + k, cs + r);
    st(p + P - k, cs - r);
  }
  st(p, sum);
}

// ---- prime-factor construction -----------------------------------------------------------------------------

constexpr int inverse_mod(int x, int m) {
  if (m == 1) return 0;
  for (int i = 1; i < m; ++i)
    if ((x % m) * i % m == 1) return i;
  return 0;
}

template <int A, int B, Flavor F, int S>
void pfa(Complex64* x) {
  constexpr int N = A * B;
  constexpr int eA = B * inverse_mod(B, A);
  constexpr int eB = A * inverse_mod(A, B);
  alignas(16) Complex64 w[N];
  // Gather: row b starts at A b and steps by B modulo N.
  for (int b = 0; b < B; ++b) {
    int idx = A * b;
    for (int a = 0; a < A; ++a) {
      w[b * A + a] = x[idx];
      idx = idx < N - B ? idx + B : idx - (N - B);
    }
  }
  for (int b = 0; b < B; ++b) stage<A, F, S>(w + b * A);
  alignas(16) Complex64 col[B];
  int start = 0;
  for (int k1 = 0; k1 < A; ++k1) {
    for (int b = 0; b < B; ++b) col[b] = w[b * A + k1];
    stage<B, F, S>(col);
    int pos = start;
    for (int k2 = 0; k2 < B; ++k2) {
      x[pos] = col[k2];
      pos = pos < N - eB ? pos + eB : pos - (N - eB);
    }
    start = start < N - eA ? start + eA : start - (N - eA);
  }
}

// ---- one Cooley-Tukey step ---------------------------------------------------------------------------------

template <int A, int B, int S, Twiddles T>
struct CtTwiddles {
  static constexpr int N = A * B;
  std::array<Complex64, N> w;  // w[k1 B + j] = w_N^(j k1)
  static CtTwiddles build() {
    CtTwiddles t{};
    for (int k1 = 0; k1 < A; ++k1)
      for (int j = 0; j < B; ++j) {
        const int e = j * k1;
        Complex64 v;
        if (T == Twiddles::Exact && (8 * e) % N == 0) {
          constexpr double h = 0.7071067811865476;
          const double sgn = S;
          switch ((8 * e / N) % 8) {
            case 0: v = {1.0, 0.0}; break;
            case 1: v = {h, sgn * h}; break;
            case 2: v = {0.0, sgn}; break;
            case 3: v = {-h, sgn * h}; break;
            case 4: v = {-1.0, 0.0}; break;
            case 5: v = {-h, -sgn * h}; break;
            case 6: v = {0.0, -sgn}; break;
            default: v = {h, -sgn * h}; break;
          }
        } else {
          const double theta = (6.283185307179586 * static_cast<double>(e)) / static_cast<double>(N);
          v = {std::cos(theta), static_cast<double>(S) * std::sin(theta)};
        }
        t.w[k1 * B + j] = v;
      }
    return t;
  }
  static const CtTwiddles table;
};
template <int A, int B, int S, Twiddles T>
const CtTwiddles<A, B, S, T> CtTwiddles<A, B, S, T>::table = CtTwiddles<A, B, S, T>::build();

template <int A, int B, Flavor F, Twiddles T, int S>
void ct(Complex64* x) {
  constexpr int N = A * B;
  const Complex64* tw = CtTwiddles<A, B, S, T>::table.w.data();
  alignas(16) Complex64 m[N];  // row k1 at m[k1 B]
  alignas(16) Complex64 col[A];
  for (int j = 0; j < B; ++j) {
    for (int i = 0; i < A; ++i) col[i] = x[j + B * i];
    stage<A, F, S>(col);
    m[j] = col[0];
    if (j == 0) {
      for (int k1 = 1; k1 < A; ++k1) m[k1 * B] = col[k1];
    } else {
      for (int k1 = 1; k1 < A; ++k1) st(&m[k1 * B + j], cmul(ld(&col[k1]), tw[k1 * B + j]));
    }
  }
  for (int k1 = 0; k1 < A; ++k1) {
    stage<B, F, S>(m + k1 * B);
    for (int k2 = 0; k2 < B; ++k2) x[k1 + A * k2] = m[k1 * B + k2];
  }
}

// The power-of-two leaves up to 32 points held in registers: 2 .. 8 inline, 16 and 32 as one Cooley-Tukey step
// over the half-length transform and 2-point butterflies, exactly the operations of ct<M/2, 2> (the same bits),
// without the stores and loads between its stages.
template <int M, int S>
inline void pow2_regs(C* x) {
  if constexpr (M <= 8) {
    inline_dft<M, Flavor::Leaf, S>(x);
  } else {
    constexpr int A = M / 2;
    const Complex64* tw = CtTwiddles<A, 2, S, Twiddles::Exact>::table.w.data();
    C m[M];
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
      C col[A];
#pragma GCC unroll 16
      for (int i = 0; i < A; ++i) col[i] = x[j + 2 * i];
      pow2_regs<A, S>(col);
      m[j] = col[0];
#pragma GCC unroll 16
      for (int k1 = 1; k1 < A; ++k1) m[k1 * 2 + j] = j == 0 ? col[k1] : cmul(col[k1], tw[k1 * 2 + j]);
    }
#pragma GCC unroll 16
    for (int k1 = 0; k1 < A; ++k1) {
      x[k1] = m[2 * k1] + m[2 * k1 + 1];
      x[k1 + A] = m[2 * k1] - m[2 * k1 + 1];
    }
  }
}

// ---- one template for every row ---------------------------------------------------------------------------

// The vector row of the 16- and 32-point leaves for this call's instruction set, or null (kernels.cpp).
using LeafPow2Fn = void (*)(Complex64* x, int m, int sign, const Complex64* tw16, const Complex64* tw32);
LeafPow2Fn leaf_pow2_kernel() noexcept;

enum class Kind { InlineLeaf, InlinePfa, Direct, PfaP, PfaL, CtG, CtE, CtGL };

template <Kind K, int N, int A, int B, int S>
void run(Complex64* x) {
  if constexpr (K == Kind::InlineLeaf || K == Kind::InlinePfa) {
    stage<N, K == Kind::InlineLeaf ? Flavor::Leaf : Flavor::Pfa, S>(x);
  } else if constexpr (K == Kind::Direct) {
    direct_prime<N, S>(x);
  } else if constexpr (K == Kind::PfaP) {
    pfa<A, B, Flavor::Pfa, S>(x);
  } else if constexpr (K == Kind::PfaL) {
    pfa<A, B, Flavor::Leaf, S>(x);
  } else if constexpr (K == Kind::CtG) {
    ct<A, B, Flavor::Pfa, Twiddles::General, S>(x);
  } else if constexpr (K == Kind::CtGL) {
    ct<A, B, Flavor::Leaf, Twiddles::General, S>(x);
  } else {
    static_assert(K == Kind::CtE);
    if constexpr (B == 2 && (N == 16 || N == 32)) {
      if (const auto vec = leaf_pow2_kernel()) {
        // Both stride-2 columns side by side in vectors, with the same operations per value.
        vec(x, N, S, CtTwiddles<8, 2, S, Twiddles::Exact>::table.w.data(),
            CtTwiddles<16, 2, S, Twiddles::Exact>::table.w.data());
        return;
      }
      C v[N];
#pragma GCC unroll 32
      for (int i = 0; i < N; ++i) v[i] = ld(x + i);
      pow2_regs<N, S>(v);
#pragma GCC unroll 32
      for (int i = 0; i < N; ++i) st(x + i, v[i]);
    } else {
      ct<A, B, Flavor::Leaf, Twiddles::Exact, S>(x);
    }
  }
}

}  // namespace ostrel::codelet
