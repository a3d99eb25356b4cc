// Tables of the Rader transforms of prime lengths p (a DFT of length p as a cyclic convolution of length p - 1):
// the transformed convolution kernels and the half kernels, built once per (p, direction, multiplier) and shared,
// the half-turn twiddles, the per-thread level of the convolution-kernel cache, and the pointwise product.
//
// With s = -1 forward and +1 inverse and h_k = c^k mod p (c the multiplier whose powers walk the nonzero residues):
//   kernel         element k = e^(s 2 pi i h_k/p), k < p - 1, then its forward transform (sub-transform dispatch);
//   half kernels   m = (p - 1)/2, a_k = e^(s 2 pi i h_k/p), b_k = e^(s 2 pi i h_(m+k)/p), w_k = e^(i pi k/m):
//                  A = a + b and B = w (a - b), each then forward transformed;
//   half twiddles  e^(i pi k/n), k < n.
// Angles are (h s 2pi)/p with the product formed first; w_k = e^(i k (pi/m)) with pi/m formed once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "fft/complex.hpp"
#include "fft/shared_array.hpp"

namespace ostrel {

using ComplexTable = SharedArray<Complex64>;

struct RaderKey {
  std::uint64_t p;          // the prime (for the convolution-kernel cache: the convolution length)
  std::uint64_t direction;  // 0 forward, 1 inverse
  std::uint64_t multiplier;
  friend bool operator==(const RaderKey&, const RaderKey&) = default;
};

struct HalfKernels {
  ComplexTable a;
  ComplexTable b;
};

ComplexTable rader_prime_kernel_fwd(const RaderKey& key);
ComplexTable rader_prime_kernel_inv(const RaderKey& key);
HalfKernels rader_half_kernels_fwd(const RaderKey& key);
HalfKernels rader_half_kernels_inv(const RaderKey& key);
ComplexTable half_twiddles(std::uint64_t n);

// The per-thread level of the convolution-kernel cache: keys with a length below 4096 live in 8192 slots
// (2 length + direction; the multiplier plays no part there), longer ones in a map keyed by the whole key.
std::optional<ComplexTable> rader_kernel_tls_get(const RaderKey& key);
void rader_kernel_tls_put(const RaderKey& key, ComplexTable table);

// values[i] *= factors[i] ((a.re b.re - a.im b.im, a.re b.im + a.im b.re), products rounded on their own); lengths
// that differ are the failure "pointwise operands must have matching complex lengths: LengthMismatch".
void complex_pointwise_mul(std::span<Complex64> values, std::span<const Complex64> factors);

// One chunk of the radix-17 pass of the mixed-radix transform: for each of the b columns i, the 17 inputs
// x[c b + i + k d b] (k = 0 .. 16), times tw[(k - 1) b + i] for k >= 1 when i != 0, transformed by the 17-point
// codelet and written to y[i + k b]; then, with a post table, y[t] *= post[t] for t < 17 b.
void radix17_gather_twiddle(const Complex64* x, std::uint64_t stride, std::uint64_t base, std::uint64_t column,
                            std::uint64_t columns, const Complex64* tw, Complex64* block);
void radix17_pass_fwd(const Complex64* x, std::uint64_t x_len, Complex64* y, std::uint64_t b, std::uint64_t chunk,
                      std::uint64_t chunks, const Complex64* tw, const Complex64* unused, const Complex64* post);
void radix17_pass_inv(const Complex64* x, std::uint64_t x_len, Complex64* y, std::uint64_t b, std::uint64_t chunk,
                      std::uint64_t chunks, const Complex64* tw, const Complex64* unused, const Complex64* post);

}  // namespace ostrel
