// The lengths of the Rader class that are no primes: the powers n = q^k (k >= 2) of 19 and of the primes from 29
// on, which have no codelet, radix list, coprime split or permutation by a primitive root.
//
// Up to the length whose chirp-z convolution would first run on the grid (padded length kGridMinLength, so
// n <= 2^18) they take the chirp-z transform of general_length.hpp. From there on they are split by Cooley-Tukey,
// n = n1 n2 with n1 = q^(k/2) and n2 = q^(k - k/2), j = j1 n2 + j2 and k = k1 + n1 k2:
//
//   columns: for each j2, the n1 values x[j1 n2 + j2] transformed (length n1), value k1 multiplied by
//            w_n^(j2 k1) and stored at row k1, column j2 of an n-value work buffer;
//   rows:    each row k1 transformed (length n2) and its value k2 stored at X[k1 + n1 k2].
//
// Transforms of length q are direct sums (below) or go through the sub-transform dispatch, those of the longer
// powers of q split again the same way. The factors come from a split table of n1 + 2 n2 values (twiddles.hpp)
// built once per length. Columns and rows are taken sixteen at a time (rows of a longer power of q four or sixteen
// at a time) and shared out to the task runtime's workers; every column and row is computed by the same code
// whichever thread takes it, so the results do not depend on the number of threads. Besides the data the
// transform needs one n-value buffer, where the chirp-z transform of these lengths needed a chirp of n values and
// a kernel spectrum and a work buffer of the padded length (4 n to 8 n values) each.
#pragma once

#include <cstdint>

#include "fft/complex.hpp"

namespace ostrel {

// The transforms of a prime length q up to kPrimePowerDirectMax inside the split are direct sums over sixteen
// sequences at once (detail/direct_dft_impl.hpp): their error stays near the rounding of the values, where the
// sub-transform dispatch of such lengths (codelets, Rader's algorithm over radix-composite convolutions) has up to
// five times as much, and a split of k levels adds up the errors of its levels. Longer primes go through the
// dispatch, where Rader's algorithm takes Bluestein's method (power-of-two convolutions) for every prime: there the
// direct sums would cost more than 500 products a value and level.
inline constexpr std::uint64_t kPrimePowerDirectMax = 2048;

// Whether the prime power n = q^k (k >= 2) is split rather than transformed by its chirp-z convolution.
bool prime_power_split_length(std::uint64_t n) noexcept;

// The split transform of q^k values in place (q prime, k >= 2), the transforms of length q by direct sums when q
// is odd and at most direct_max.
void prime_power_split(Complex64* data, std::uint64_t q, unsigned k, Direction dir,
                       std::uint64_t direct_max = kPrimePowerDirectMax);

// The transform of a length of the Rader class that is no prime, in place (any other length n >= 2 is handed to
// the chirp-z transform).
void prime_power_transform(Complex64* data, std::uint64_t n, Direction dir);

}  // namespace ostrel
