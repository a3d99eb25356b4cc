#include "fft/factors.hpp"

#include <array>
#include <utility>

#include "fft/tiered_cache.hpp"

namespace ostrel {
namespace {

struct LengthHash {
  std::size_t operator()(std::uint64_t n) const noexcept { return cache_hash_words(&n, 1); }
};
struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const noexcept {
    const std::uint64_t w[2] = {k.first, k.second};
    return cache_hash_words(w, 2);
  }
};

template <class V, std::size_t Reserve>
struct LengthPolicy {
  using Key = std::uint64_t;
  using Value = V;
  using Hash = LengthHash;
  static constexpr std::size_t kDirectSlots = 4096;
  static constexpr std::size_t kMapReserve = Reserve;
  static std::size_t slot(std::uint64_t n) noexcept { return n < kDirectSlots ? n : kDirectSlots; }
};

struct PrimePolicy : LengthPolicy<bool, 28> {};
struct SplitPolicy : LengthPolicy<std::optional<GoodThomasSplit>, 28> {
  static std::size_t bytes(const std::optional<GoodThomasSplit>&) noexcept { return 0; }
};
struct RadixPolicy : LengthPolicy<std::optional<RadixList>, 14> {};
struct CrtPolicy {
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  using Value = CrtIndexMaps;
  using Hash = PairHash;
  static constexpr std::size_t kDirectSlots = 0;
  static constexpr std::size_t kMapReserve = 14;
  static std::size_t slot(const Key&) noexcept { return 0; }
  static std::size_t bytes(const CrtIndexMaps& m) noexcept { return cached_bytes(m.input) + cached_bytes(m.output); }
};

std::uint64_t inverse_mod(std::uint64_t x, std::uint64_t m) noexcept {
  const GcdTriple r = extended_gcd(static_cast<std::int64_t>(x), static_cast<std::int64_t>(m));
  const std::int64_t mm = static_cast<std::int64_t>(m);
  return static_cast<std::uint64_t>(((r.s % mm) + mm) % mm);
}

}  // namespace

bool is_prime_uncached(std::uint64_t n) noexcept {
  if (n < 2) return false;
  if (n < 4) return true;
  if (n % 2 == 0 || n % 3 == 0) return false;
  for (std::uint64_t i = 5; i <= n / i; i += 6) {
    if (n % i == 0 || n % (i + 2) == 0) return false;
  }
  return true;
}

bool is_prime_cached(std::uint64_t n) {
  return TieredCache<PrimePolicy>::get(n, [n] { return is_prime_uncached(n); });
}

bool is_small_prime(std::uint64_t n) noexcept {
  constexpr std::uint64_t kMask = 0x28208a20a08a28acULL;
  return (n <= 61 && ((kMask >> n) & 1) != 0) || n == 10007;
}

std::optional<GoodThomasSplit> good_thomas_split_uncached(std::uint64_t n) {
  // Prime powers in ascending order of their primes.
  std::uint64_t powers[64];
  std::size_t count = 0;
  std::uint64_t rem = n;
  std::uint64_t last = 0;
  auto record = [&](std::uint64_t p) {
    if (p == last) {
      powers[count - 1] *= p;
    } else {
      powers[count++] = p;
      last = p;
    }
  };
  while (rem >= 2 && rem % 2 == 0) {
    record(2);
    rem /= 2;
  }
  for (std::uint64_t j = 3; j <= rem / j; j += 2) {
    while (rem % j == 0) {
      record(j);
      rem /= j;
    }
  }
  if (rem >= 2) record(rem);
  if (count < 2) return std::nullopt;
  const std::uint64_t n1 = powers[count - 1];
  return GoodThomasSplit{n1, n / n1};
}

std::optional<GoodThomasSplit> good_thomas_split(std::uint64_t n) {
  return TieredCache<SplitPolicy>::get(n, [n] { return good_thomas_split_uncached(n); });
}

std::optional<RadixList> radix_factors_uncached(std::uint64_t n) {
  constexpr std::array<std::uint64_t, 8> kPrimes = {2, 3, 5, 7, 11, 13, 17, 23};
  std::array<std::size_t, 8> counts{};
  std::uint64_t rem = n;
  for (std::size_t i = 0; i < kPrimes.size(); ++i) {
    while (rem != 0 && rem % kPrimes[i] == 0) {
      rem /= kPrimes[i];
      ++counts[i];
    }
  }
  std::size_t odd = 0;
  for (std::size_t i = 1; i < kPrimes.size(); ++i) odd += counts[i];
  if (rem != 1 || odd == 0) return std::nullopt;
  const std::size_t len = odd + counts[0] / 2 + counts[0] % 2;
  return RadixList::build(len, [&](std::uint64_t* out) {
    std::size_t k = 0;
    for (std::size_t i = kPrimes.size(); i-- > 1;) {
      for (std::size_t c = 0; c < counts[i]; ++c) out[k++] = kPrimes[i];
    }
    for (std::size_t c = 0; c < counts[0] / 2; ++c) out[k++] = 4;
    if (counts[0] % 2 != 0) out[k++] = 2;
  });
}

std::optional<RadixList> radix_factors(std::uint64_t n) {
  return TieredCache<RadixPolicy>::get(n, [n] { return radix_factors_uncached(n); });
}

GcdTriple extended_gcd(std::int64_t a, std::int64_t b) noexcept {
  if (a == 0) return {b, 0, 1};
  const GcdTriple r = extended_gcd(b % a, a);
  return {r.g, r.t - (b / a) * r.s, r.s};
}

CrtIndexMaps build_crt_index_maps(std::uint64_t n1, std::uint64_t n2) {
  const std::uint64_t n = n1 * n2;
  const std::uint64_t c = inverse_mod(n2, n1);
  const std::uint64_t d = inverse_mod(n1, n2);
  CrtIndexMaps maps;
  maps.input = SharedArray<std::uint64_t>::build(n, [&](std::uint64_t* in) {
    for (std::uint64_t i = 0; i < n1; ++i)
      for (std::uint64_t k = 0; k < n2; ++k) in[i * n2 + k] = (i * n2 + k * n1) % n;
  });
  maps.output = SharedArray<std::uint64_t>::build(n, [&](std::uint64_t* out) {
    // Products reduced step by step so that they cannot overflow for any length that fits a buffer.
    const std::uint64_t a = (n2 % n) * c % n;
    const std::uint64_t b = (n1 % n) * d % n;
    for (std::uint64_t i = 0; i < n1; ++i)
      for (std::uint64_t k = 0; k < n2; ++k) out[i + k * n1] = (i * a % n + k * b % n) % n;
  });
  return maps;
}

CrtIndexMaps crt_index_maps(std::uint64_t n1, std::uint64_t n2) {
  return TieredCache<CrtPolicy>::get({n1, n2}, [=] { return build_crt_index_maps(n1, n2); });
}

}  // namespace ostrel
