// The element of every FFT buffer: one complex number as two 64-bit floats, real part first (16 bytes).
//
// Conventions of the whole library: a forward transform computes X[k] = sum_j x[j] e^(-2 pi i jk/n); an
// inverse transform uses the exponent sign +1 and does not scale; a normalising inverse multiplies by 1/n
// afterwards. Input and output are in natural order; transforms work in place on contiguous values.
#pragma once

#include <cstdint>

namespace ostrel {

struct Complex64 {
  double re;
  double im;
  friend bool operator==(const Complex64& a, const Complex64& b) noexcept { return a.re == b.re && a.im == b.im; }
};
static_assert(sizeof(Complex64) == 16);

// A fixed-length transform: replaces the values at the pointer by their DFT, in place.
using CodeletFn = void (*)(Complex64*);

// Direction of a cache key or a table: 0 forward (exponent sign -1), 1 inverse (+1).
enum class Direction : std::uint8_t { Forward = 0, Inverse = 1 };

}  // namespace ostrel
