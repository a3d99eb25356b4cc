// The transform of any length by the chirp-z (Bluestein) convolution over a power-of-two length M >= 2n - 1:
// X_k = w_k sum_j (x_j w_j) conj(w_(k-j)), w_k = e^(s i pi k^2/n), the convolution by power-of-two transforms
// (from M = 2^20 on by columns and rows, with the transformed kernel in grid order: grid_convolution.hpp).
// The chirp and the transformed kernel are built once per length and direction. It serves the lengths that
// have no codelet, Stockham, mixed-radix, prime-factor or Rader route (the prime powers of prime_power.hpp) up to
// 2^18, below the lengths that those split instead.
#pragma once

#include <cstdint>

#include "fft/complex.hpp"

namespace ostrel {

void general_length_transform(Complex64* data, std::uint64_t n, Direction dir);

}  // namespace ostrel
