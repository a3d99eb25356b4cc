// One-value lane types of the Stockham passes: the scalar backend's (products rounded term by term) and the
// fused one that the vector backends use for shapes too small for a vector (products with fused multiply-add,
// the same bits as their vector lanes).
//
// Included inside the per-instruction-set namespace of the including file (OSTREL_ISA_NS), so that every file
// compiles its own copy with its own flags.
#pragma once

#include <cmath>
#include <cstddef>

#include "fft/complex.hpp"

namespace ostrel::OSTREL_ISA_NS {

template <bool Fused>
struct OneLane {
  static constexpr int W = 1;
  static constexpr bool kFused = Fused;
  using reg = Complex64;
  struct tw {
    double re;
    double im;
  };

  static reg load(const Complex64* p) noexcept { return *p; }
  static void store(Complex64* p, reg v) noexcept { *p = v; }
  static reg add(reg a, reg b) noexcept { return {a.re + b.re, a.im + b.im}; }
  static reg sub(reg a, reg b) noexcept { return {a.re - b.re, a.im - b.im}; }
  static tw bcast(Complex64 w) noexcept { return {w.re, w.im}; }
  // w * b: (wr br - wi bi, wr bi + wi br).
  static reg mul(reg b, const tw& w) noexcept {
    if constexpr (Fused) {
      return {std::fma(w.re, b.re, -(w.im * b.im)), std::fma(w.re, b.im, w.im * b.re)};
    } else {
      return {w.re * b.re - w.im * b.im, w.re * b.im + w.im * b.re};
    }
  }
  // Exact rotation by +i ((re, im) -> (-im, re)) or -i ((re, im) -> (im, -re)).
  static reg rot(reg b, bool plus_i) noexcept { return plus_i ? reg{-b.im, b.re} : reg{b.im, -b.re}; }

  template <int S>
  static reg load_groups(const Complex64* p, std::size_t) noexcept {
    return *p;
  }
  template <int S>
  static tw load_tw(const Complex64* t) noexcept {
    return {t->re, t->im};
  }
};

using ScalarLane = OneLane<false>;
using FusedLane = OneLane<true>;

}  // namespace ostrel::OSTREL_ISA_NS
