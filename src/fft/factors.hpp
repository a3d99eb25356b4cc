// Integer questions about transform lengths, answered once per process (through the tiered cache): primality,
// the coprime split of the prime-factor algorithm, the radix list of the mixed-radix transform and the index
// maps of a coprime split.
#pragma once

#include <cstdint>
#include <optional>

#include "fft/shared_array.hpp"

namespace ostrel {

using RadixList = SharedArray<std::uint64_t>;

// n1 is the full power of the largest prime factor of n, n2 = n / n1; coprime, both at least 2.
struct GoodThomasSplit {
  std::uint64_t n1 = 0;
  std::uint64_t n2 = 0;
  friend bool operator==(const GoodThomasSplit&, const GoodThomasSplit&) = default;
};

// The input map (entry i*N2 + k = (i*N2 + k*N1) mod N) and the output map (entry i + k*N1 =
// (i*N2*c + k*N1*d) mod N, c = N2^-1 mod N1, d = N1^-1 mod N2) of a coprime pair.
struct CrtIndexMaps {
  SharedArray<std::uint64_t> input;
  SharedArray<std::uint64_t> output;
};

// Trial division: even, multiple of 3, then divisors 6j -/+ 1 up to sqrt(n).
bool is_prime_uncached(std::uint64_t n) noexcept;
// Cached; callers ask for n >= 65 other than 10007 (the smaller lengths go through is_small_prime).
bool is_prime_cached(std::uint64_t n);
// Bit p of 0x28208a20a08a28ac for p <= 61, and 10007.
bool is_small_prime(std::uint64_t n) noexcept;

// None for n = 1 and prime powers.
std::optional<GoodThomasSplit> good_thomas_split(std::uint64_t n);
std::optional<GoodThomasSplit> good_thomas_split_uncached(std::uint64_t n);

// 23s, 17s, 13s, 11s, 7s, 5s, 3s, then the 2s as 4s with a single 2 last; none when n has another prime
// factor or only factors of 2.
std::optional<RadixList> radix_factors(std::uint64_t n);
std::optional<RadixList> radix_factors_uncached(std::uint64_t n);

// Coprime n1, n2 >= 1; the key is ordered.
CrtIndexMaps crt_index_maps(std::uint64_t n1, std::uint64_t n2);
CrtIndexMaps build_crt_index_maps(std::uint64_t n1, std::uint64_t n2);

struct GcdTriple {
  std::int64_t g;
  std::int64_t s;
  std::int64_t t;
};
// a*s + b*t = g, by the recursive extended Euclidean algorithm with truncating division.
GcdTriple extended_gcd(std::int64_t a, std::int64_t b) noexcept;

}  // namespace ostrel
