// The 64- and 128-point split transforms and the scaled inverses of 8 and 16 points.
#include "fft/codelets.hpp"
#include "fft/kernels.hpp"
#include "fft/scratch.hpp"

namespace ostrel {
namespace {

using codelet::C;
using codelet::ld;
using codelet::st;

// e^(-2 pi i j/32), j = 0 .. 15 (entries 4, 8 and 12 exact or symmetric).
constexpr Complex64 kTwiddles32[16] = {
    {1.0, 0.0},
    {0.9807852804032304, -0.19509032201612825},
    {0.9238795325112867, -0.3826834323650898},
    {0.8314696123025452, -0.5555702330196022},
    {0.7071067811865476, -0.7071067811865476},
    {0.5555702330196023, -0.8314696123025452},
    {0.38268343236508984, -0.9238795325112867},
    {0.19509032201612833, -0.9807852804032304},
    {0.0, -1.0},
    {-0.1950903220161282, -0.9807852804032304},
    {-0.3826834323650897, -0.9238795325112867},
    {-0.555570233019602, -0.8314696123025455},
    {-0.7071067811865476, -0.7071067811865476},
    {-0.8314696123025453, -0.5555702330196022},
    {-0.9238795325112867, -0.3826834323650899},
    {-0.9807852804032304, -0.1950903220161286},
};
// cos and sin of 2 pi/64 and of 2 pi/128.
constexpr double kC64 = 0.9951847266721969, kS64 = 0.0980171403295606;
constexpr double kC128 = 0.9987954562051724, kS128 = 0.049067674327418015;

// x[k] = E[k] + w_k O[k], x[k + half] = E[k] - w_k O[k], the product (w.re o.re - w.im o.im, w.re o.im + w.im o.re).
inline void combine(Complex64* x, const Complex64* e, const Complex64* o, std::size_t k, std::size_t half,
                    Complex64 w) {
  const C t = codelet::cmul(ld(o + k), w);
  st(x + k, ld(e + k) + t);
  st(x + k + half, ld(e + k) - t);
}

// The combine twiddles of the 64-point transform, k = 0 .. 31: T[k/2] for even k, T[(k-1)/2] e^(-+ i pi/32) for
// odd k (each product and sum rounded on its own), conjugated for the inverse. Built once from the table and the
// rotation, so every call uses exactly these values.
template <int S>
struct Split64Twiddles {
  Complex64 w[32];
  static Split64Twiddles build() {
    Split64Twiddles t{};
    for (int k = 0; k < 32; ++k) {
      const double a = kTwiddles32[k >> 1].re, b = kTwiddles32[k >> 1].im;
      if (k % 2 == 0) {
        t.w[k] = S < 0 ? Complex64{a, b} : Complex64{a, -b};
      } else {
        t.w[k] = S < 0 ? Complex64{a * kC64 + b * kS64, b * kC64 - a * kS64}
                       : Complex64{a * kC64 + b * kS64, a * kS64 - b * kC64};
      }
    }
    return t;
  }
  static const Split64Twiddles table;
};
template <int S>
const Split64Twiddles<S> Split64Twiddles<S>::table = Split64Twiddles<S>::build();

template <int S>
void split64(Complex64* x) {
  codelet_scratch_pool().borrow(64, [&](Complex64* buf, std::size_t) {
    if (const auto vec = kFftKernels.current().split64) {
      // Both halves side by side in vectors, with the same operations per value.
      vec(x, S, Split64Twiddles<S>::table.w, codelet::CtTwiddles<8, 2, S, codelet::Twiddles::Exact>::table.w.data(),
          codelet::CtTwiddles<16, 2, S, codelet::Twiddles::Exact>::table.w.data());
      return;
    }
    // E (even samples) and O (odd samples) each through the 32-point leaf, held in registers on the way.
    for (int half = 0; half < 2; ++half) {
      C v[32];
#pragma GCC unroll 32
      for (int j = 0; j < 32; ++j) v[j] = ld(x + 2 * j + half);
      codelet::pow2_regs<32, S>(v);
#pragma GCC unroll 32
      for (int j = 0; j < 32; ++j) st(buf + 32 * half + j, v[j]);
    }
    const Complex64* w = Split64Twiddles<S>::table.w;
#pragma GCC unroll 4
    for (int k = 0; k < 32; ++k) combine(x, buf, buf + 32, static_cast<std::size_t>(k), 32, w[k]);
  });
}

template <int S>
void split128(Complex64* x, Complex64* scratch) {
  for (int m = 0; m < 64; ++m) {
    scratch[m] = x[2 * m];
    scratch[64 + m] = x[2 * m + 1];
  }
  if constexpr (S < 0) {
    split64<-1>(scratch);
    split64<-1>(scratch + 64);
  } else {
    split64<1>(scratch);
    split64<1>(scratch + 64);
  }
  for (int k = 0; k < 64; ++k) {
    const Complex64 t = kTwiddles32[k >> 2];
    Complex64 w;
    if constexpr (S < 0) {
      w = t;
      if (k & 2) w = {w.re * kC64 + w.im * kS64, w.im * kC64 - w.re * kS64};
      if (k & 1) w = {w.re * kC128 + w.im * kS128, w.im * kC128 - w.re * kS128};
    } else {
      w = (k & 2) ? Complex64{t.re * kC64 + t.im * kS64, t.re * kS64 - t.im * kC64} : Complex64{t.re, -t.im};
      if (k & 1) w = {w.re * kC128 - w.im * kS128, w.im * kC128 + w.re * kS128};
    }
    combine(x, scratch, scratch + 64, static_cast<std::size_t>(k), 64, w);
  }
}

// Multiplies every value by (s, 0) with the full complex product (re s - im 0, re 0 + im s).
void complex_product_scale(Complex64* x, std::size_t n, double s) {
  for (std::size_t i = 0; i < n; ++i) x[i] = {x[i].re * s - x[i].im * 0.0, x[i].re * 0.0 + x[i].im * s};
}

}  // namespace

void dft_n64_split_fwd(Complex64* x) { split64<-1>(x); }
void dft_n64_split_inv(Complex64* x) { split64<1>(x); }
void dft_n128_split_fwd(Complex64* x, Complex64* scratch) { split128<-1>(x, scratch); }
void dft_n128_split_inv(Complex64* x, Complex64* scratch) { split128<1>(x, scratch); }

void dft_leaf_n128_fwd(Complex64* x) {
  codelet_scratch_pool().borrow(128, [&](Complex64* buf, std::size_t) { split128<-1>(x, buf); });
}
void dft_leaf_n128_inv(Complex64* x) {
  codelet_scratch_pool().borrow(128, [&](Complex64* buf, std::size_t) { split128<1>(x, buf); });
}

void dft_n8_inv_scaled(Complex64* x) {
  dft_leaf_n8_inv(x);
  complex_product_scale(x, 8, 0.125);
}

void dft_n16_inv_scaled(Complex64* x) {
  dft_leaf_n16_inv(x);
  complex_product_scale(x, 16, 0.0625);
}

}  // namespace ostrel
