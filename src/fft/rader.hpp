// Rader's algorithm for prime lengths p: with g the smallest primitive root of p and h = g^-1 mod p, the inputs
// x[g^q mod p] convolved cyclically (length p - 1) with the kernel b[q] = e^(s 2 pi i (h^q mod p)/p) give X[h^q mod p]
// - x[0]; X[0] is the sum of all inputs.
//
// The convolution takes one of three methods: Spectrum (p <= 32 with p - 1 a product of 2, 3, 5, 7, 11, 13, 17,
// 23: the transformed kernel of length p - 1), Scalar (33 <= p <= 2048 under the same rule: two half-length
// convolutions of the folded and the twisted kernel), Bluestein (every other prime: zero padding to a power of two
// M >= 2(p - 1) - 1 and the transformed kernel of length M; from 2^20 points on the transforms of length M run by
// columns and rows and the kernel is kept in their grid order, grid_convolution.hpp). All tables are built once
// per key and shared.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "fft/complex.hpp"
#include "fft/shared_array.hpp"

namespace ostrel {

enum class RaderMethod { Spectrum, Scalar, Bluestein };
RaderMethod rader_method(std::uint64_t p) noexcept;

// The smallest primitive root of the prime p (1 for p = 2); "internal error: entered unreachable code: Prime must
// have a primitive root" when there is none.
std::uint64_t primitive_root(std::uint64_t p);
// (g, g^-1 mod p), remembered for p below 4096.
std::pair<std::uint64_t, std::uint64_t> rader_generator(std::uint64_t p);
// Entry i = g^i mod p, i < p - 1; built once per (p, g) and shared.
SharedArray<std::uint64_t> generator_power_table(std::uint64_t p, std::uint64_t g);

// data[0 .. n) replaced by its cyclic convolution with the kernel whose forward spectrum (n values) is given.
void rader_convolve(Complex64* data, std::uint64_t n, std::span<const Complex64> spectrum);
// The same for even n = 2h from the spectra of the folded and the twisted half kernels and the half-turn twiddles.
void rader_split_convolution(Complex64* data, std::uint64_t n, std::span<const Complex64> spectrum_a,
                             std::span<const Complex64> spectrum_b, std::span<const Complex64> twist);
// (1/n) times the inverse transform of data[0 .. n).
void subfft_inverse_scaled(Complex64* data, std::uint64_t n);

// Cyclic convolution of values[0 .. p - 1) with the Rader kernel of (p, multiplier m) and direction.
void scalar_rader_convolve(Complex64* values, std::uint64_t p, std::uint64_t m, Direction dir);
void bluestein_convolve(Complex64* values, std::uint64_t p, std::uint64_t m, Direction dir);

// The whole transform of a prime p in place (data holds at least p values), by the method of p.
void rader_transform(Complex64* data, std::uint64_t len, std::uint64_t p, Direction dir);
// The transform on data already in generator order (data[1 + q] = x[g^q mod p]); the result is left in the order
// data[1 + k] = X[g^-k mod p], data[0] = X[0]. g_inv = g^-1 mod p of rader_generator.
void rader_ordered_fwd(Complex64* data, std::uint64_t len, std::uint64_t p, std::uint64_t g_inv);
void rader_ordered_inv(Complex64* data, std::uint64_t len, std::uint64_t p, std::uint64_t g_inv);
inline void rader_ordered_inv_b(Complex64* data, std::uint64_t len, std::uint64_t p, std::uint64_t g_inv) {
  rader_ordered_inv(data, len, p, g_inv);
}

// The prime-length entries of the plans and the dispatch: fixed tables and codelets for the primes 5, 7, 11, 13,
// 17, 19, 23, 29, 31, 37, 41, 43, 47 and 53, the run-time transform for every other prime.
void static_rader_fwd(Complex64* data, std::uint64_t n);
void static_rader_inv(Complex64* data, std::uint64_t n);
inline void static_rader_fwd_b(Complex64* data, std::uint64_t n) { static_rader_fwd(data, n); }
inline void static_rader_inv_b(Complex64* data, std::uint64_t n) { static_rader_inv(data, n); }

// The forward prime-length leaf followed by the product with a spectrum of the same length (p = 11 .. 53).
bool fused_leaf_mul(Complex64* data, std::uint64_t p, std::span<const Complex64> spectrum);

}  // namespace ostrel
