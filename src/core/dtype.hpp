// Element types of tensors: 64-bit floats, and pairs of them for complex values.
#pragma once

#include <span>

namespace orlix {

// One complex element: real part first, then imaginary part (16 bytes).
struct Complex64 {
  double re = 0.0;
  double im = 0.0;
  friend bool operator==(const Complex64& a, const Complex64& b) noexcept { return a.re == b.re && a.im == b.im; }
};
static_assert(sizeof(Complex64) == 16);

// Element helpers of the 64-bit float type.
struct Float {
  // Dot product of two equally long slices; slices of different lengths are the equality-check failure
  // "dot_slice: length mismatch". Its order: the lane tree of the AVX-512 or AVX2 slice member (simd/slice.hpp)
  // when the process runs one, otherwise `dot_eight_partial_sums`. (Unlike zuna::dot_slice, whose baseline is
  // the two-lane tree of the SSE2 member.) The orders may differ in the last bits.
  static double dot_slice(std::span<const double> a, std::span<const double> b);

  // Eight fused partial sums (element i into sum i mod 8), folded as even and odd halves, then the odd last
  // element rounded twice. Equal lengths required.
  static double dot_eight_partial_sums(std::span<const double> a, std::span<const double> b) noexcept;
};

}  // namespace orlix
