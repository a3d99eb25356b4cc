// The Good-Thomas (prime-factor) driver: the DFT of n = n1 n2 for a coprime split, without twiddle factors
// between the factors. One driver per direction serves every split it is given; the pair only decides how:
//
//   n2 = 2, n1 one of 11 .. 53 prime      the two-by-prime kernel of 2 n1 (two_by_prime_n<2p>)
//   n2 = 2, n1 = 2 or 3                   one radix-2 step over two halves through the sub-transform dispatch
//   n2 = 2, n1 any other prime            the same step with both halves by Rader's algorithm in generator order
//   n2 = 3, n1 one of 5 .. 53 prime       the three-by-prime kernel of 3 n1
//   the splits of 60, 84, 90 and 150      the kernels of those lengths
//   the 89 fixed pairs                    the fixed-size codelet of n1 n2 (the canonical split of its length)
//   every other pair                      the generic path: the data gathered into n1 rows of n2 by the input
//                                         index map, the rows transformed, then each column (by Rader's algorithm
//                                         when n1 is a prime from 5 on) scattered by the output index map.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "fft/complex.hpp"

namespace ostrel {

struct RadixShape {
  enum class Kind : std::uint8_t { TwoByPrimeRader = 0, TwoByPrimeDirect = 1, NotTwoByPrime = 2 };
  Kind kind;
  std::uint64_t g = 0;
  std::uint64_t g_inv = 0;
};
RadixShape radix_shape(std::uint64_t n1, std::uint64_t n2);
std::optional<std::pair<std::uint64_t, std::uint64_t>> odd_prime_generator_pair(std::uint64_t n1);

// The codelet of one of the 89 fixed pairs, or null.
std::optional<std::pair<CodeletFn, CodeletFn>> fixed_good_thomas_codelet(std::uint64_t n1, std::uint64_t n2);

// buffer[0 .. n1 n2) transformed in place; len is the buffer's length (a fixed pair requires len = n1 n2).
void good_thomas_driver_fwd(Complex64* buffer, std::uint64_t len, std::uint64_t n1, std::uint64_t n2);
void good_thomas_driver_inv(Complex64* buffer, std::uint64_t len, std::uint64_t n1, std::uint64_t n2);
inline void good_thomas_driver_fwd_b(Complex64* buffer, std::uint64_t len, std::uint64_t n1, std::uint64_t n2) {
  good_thomas_driver_fwd(buffer, len, n1, n2);
}
inline void good_thomas_driver_inv_b(Complex64* buffer, std::uint64_t len, std::uint64_t n1, std::uint64_t n2) {
  good_thomas_driver_inv(buffer, len, n1, n2);
}
inline void good_thomas_driver(Complex64* buffer, std::uint64_t len, std::uint64_t n1, std::uint64_t n2,
                               Direction dir) {
  dir == Direction::Forward ? good_thomas_driver_fwd(buffer, len, n1, n2) : good_thomas_driver_inv(buffer, len, n1, n2);
}

}  // namespace ostrel
