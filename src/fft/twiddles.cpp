#include "fft/twiddles.hpp"

#include <bit>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "alloc/dwellmire.hpp"
#include "fft/share_indices.hpp"
#include "fft/thread_holder.hpp"
#include "fft/tiered_cache.hpp"
#include "platform/random.hpp"

namespace ostrel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Hash of the twiddle maps, seeded once per map.
class SeededLengthHash {
 public:
  SeededLengthHash() noexcept {
    std::uint64_t k = 0;
    if (!orlix::platform::os_random_bytes(&k, sizeof(k)).has_value()) k = reinterpret_cast<std::uintptr_t>(this);
    key_ = k | 1;
  }
  std::size_t operator()(std::uint64_t n) const noexcept {
    std::uint64_t h = (n ^ key_) * 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
  }
  std::size_t operator()(const std::pair<std::uint64_t, std::uint8_t>& k) const noexcept {
    return (*this)(k.first * 2 + k.second);
  }

 private:
  std::uint64_t key_ = 1;
};

template <Direction D>
struct StockhamPolicy {
  using Key = std::uint64_t;
  using Value = TwiddleTable;
  using Hash = SeededLengthHash;
  static constexpr std::size_t kDirectSlots = 32;
  static constexpr std::size_t kMapReserve = 0;
  static std::size_t slot(std::uint64_t n) noexcept {
    if (n == 0 || !std::has_single_bit(n)) return kDirectSlots;
    const unsigned k = static_cast<unsigned>(std::countr_zero(n));
    return k < kDirectSlots ? k : kDirectSlots;
  }
  // The tables up to 2^16 values (1 MiB each, 2 MiB for all of them) stay for the life of the process, so that
  // the sub-transforms reach them by plain pointer; the longer ones are given back under the budget.
  static bool pinned(std::uint64_t n) noexcept { return n <= kPinnedTwiddleLength; }
};

struct FourStepPolicy {
  using Key = std::pair<std::uint64_t, std::uint8_t>;
  using Value = FourStepTwiddleMatrix;
  using Hash = SeededLengthHash;
  static constexpr std::size_t kDirectSlots = 0;
  static constexpr std::size_t kMapReserve = 0;
  static std::size_t slot(const Key&) noexcept { return 0; }
};

// Pointer caches of one direction, log2-indexed, for the pinned tables.
struct PointerCache {
  const Complex64* data[32] = {};
  std::uint64_t len[32] = {};
};
struct PointerCaches {
  PointerCache dir[2];
};

}  // namespace

TwiddleTable build_stockham_twiddles(std::uint64_t n, Direction dir) {
  const std::uint64_t len = n <= 1 ? 0 : n - 1;
  const double sign = dir == Direction::Forward ? -1.0 : 1.0;
  return TwiddleTable::build(len, [&](Complex64* t) {
    if (len == 0) return;
    for (std::uint64_t i = 0; i < len; ++i) t[i] = {0.0, 0.0};
    t[0] = {1.0, 0.0};
    // Stages of half-span h = 2, 4, ... while the whole stage fits the table (all of them for a power of two).
    // Entry j of a stage is the cosine and sine of (sign 2 pi j)/(2h), each factor evaluated on its own: a rotation
    // recurrence along a stage would accumulate an error that grows with h (about 1e-11 relative at 2^20).
    for (std::uint64_t h = 2; 2 * h - 2 < len; h *= 2) {
      t[h - 1] = {1.0, 0.0};
      for (std::uint64_t j = 1; j < h; ++j) {
        const double theta = sign * kTwoPi * static_cast<double>(j) / static_cast<double>(2 * h);
        t[h - 1 + j] = {std::cos(theta), std::sin(theta)};
      }
    }
  });
}

TwiddleTable stockham_twiddles_fwd(std::uint64_t n) {
  return TieredCache<StockhamPolicy<Direction::Forward>>::get(
      n, [n] { return build_stockham_twiddles(n, Direction::Forward); });
}

TwiddleTable stockham_twiddles_inv(std::uint64_t n) {
  return TieredCache<StockhamPolicy<Direction::Inverse>>::get(
      n, [n] { return build_stockham_twiddles(n, Direction::Inverse); });
}

TwiddleView stockham_twiddle_view(std::uint64_t n, Direction dir) {
  const bool pow2 = n != 0 && std::has_single_bit(n);
  if (pow2 && n <= kPinnedTwiddleLength) {
    PointerCache& cache = thread_holder<PointerCaches>().dir[static_cast<int>(dir)];
    const unsigned k = static_cast<unsigned>(std::countr_zero(n));
    if (cache.data[k] == nullptr && n > 1) {
      // A pinned table is never evicted, so the plain pointer stays valid.
      TwiddleTable t = stockham_twiddles(n, dir);
      cache.data[k] = t.data();
      cache.len[k] = t.size();
    }
    return {cache.data[k], cache.len[k], {}};
  }
  // A longer table can be evicted: the view holds it.
  TwiddleTable t = stockham_twiddles(n, dir);
  const Complex64* data = t.data();
  const std::uint64_t len = t.size();
  return {data, len, std::move(t)};
}

FourStepTwiddleMatrix build_four_step_twiddles(std::uint64_t n, std::uint64_t n1, std::uint64_t n2, Direction dir) {
  // W[r N1 + j] = w_n^(r j), each factor from its own cosine and sine of the reduced exponent (a recurrence along
  // the rows would accumulate an error growing with N1 + N2).
  // Every entry on its own, so a long matrix is shared out to the workers in ranges of entries.
  const double sign = dir == Direction::Forward ? -1.0 : 1.0;
  return FourStepTwiddleMatrix::build(n1 * n2, [&](Complex64* w) {
    const auto entries = [&](std::uint64_t start, std::uint64_t end) {
      for (std::uint64_t i = start; i < end; ++i) {
        const std::uint64_t r = i / n1, j = i % n1;
        const std::uint64_t e = static_cast<std::uint64_t>(static_cast<unsigned __int128>(r) * j % n);
        if (e == 0) {
          w[i] = {1.0, 0.0};
          continue;
        }
        const double theta = sign * kTwoPi * static_cast<double>(e) / static_cast<double>(n);
        w[i] = {std::cos(theta), std::sin(theta)};
      }
    };
    constexpr std::uint64_t kSpreadMin = std::uint64_t{1} << 18;
    if (n1 * n2 < kSpreadMin) return entries(0, n1 * n2);
    share_ranges(n1 * n2, std::uint64_t{1} << 14, entries);
  });
}

SplitFactors build_split_factors(std::uint64_t m, std::uint64_t low, std::uint64_t high) {
  return SplitFactors::build(low + 2 * high, [&](Complex64* f) {
    const long double two_pi = 6.283185307179586476925286766559L;
    const long double lm = static_cast<long double>(m);
    for (std::uint64_t j = 0; j < low; ++j) {
      const long double angle = -(two_pi * static_cast<long double>(j)) / lm;
      const long double half = std::sin(angle / 2);
      f[j] = {static_cast<double>(-2 * half * half), static_cast<double>(std::sin(angle))};
    }
    for (std::uint64_t i = 0; i < high; ++i) {
      const long double angle = -(two_pi * static_cast<long double>(i * low)) / lm;
      const long double re = std::cos(angle), im = std::sin(angle);
      const Complex64 w{static_cast<double>(re), static_cast<double>(im)};
      f[low + 2 * i] = w;
      f[low + 2 * i + 1] = {static_cast<double>(re - w.re), static_cast<double>(im - w.im)};
    }
  });
}

FourStepTwiddleMatrix four_step_twiddles_fwd(std::uint64_t n, std::uint64_t n1, std::uint64_t n2) {
  return TieredCache<FourStepPolicy>::get({n, 0}, [=] { return build_four_step_twiddles(n, n1, n2, Direction::Forward); });
}

FourStepTwiddleMatrix four_step_twiddles_inv(std::uint64_t n, std::uint64_t n1, std::uint64_t n2) {
  return TieredCache<FourStepPolicy>::get({n, 1}, [=] { return build_four_step_twiddles(n, n1, n2, Direction::Inverse); });
}

}  // namespace ostrel
