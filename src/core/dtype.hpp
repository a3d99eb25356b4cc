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
  // "dot_slice: length mismatch". Runs the widest vector kernel the processor has (AVX-512F, else AVX2 with FMA),
  // otherwise the portable path below; the paths add in different orders and may differ in the last bits.
  static double dot_slice(std::span<const double> a, std::span<const double> b);

  // The portable path: eight fused partial sums, folded as even and odd halves. Equal lengths required.
  static double dot_slice_portable(std::span<const double> a, std::span<const double> b) noexcept;
};

}  // namespace orlix
