#include "fft/prime_power.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "fft/dispatch.hpp"
#include "fft/general_length.hpp"
#include "fft/grid_convolution.hpp"
#include "fft/kernels.hpp"
#include "fft/scratch.hpp"
#include "fft/share_indices.hpp"
#include "fft/tiered_cache.hpp"
#include "fft/twiddles.hpp"

namespace ostrel {
namespace {

// Sequences handed out at a time in both passes, kept interleaved in a panel (value t of sequence l at
// panel[t kLanes + l]) so that the direct sums work on all of them at once.
constexpr std::uint64_t kLanes = kDirectDftSequences;
// Rows of the row pass transformed one by one (the rows of a longer power of q, and of a prime q without direct
// sums) are handed out kRows at a time, or kFewRows when there are fewer than kRows x kManyClaims rows.
constexpr std::uint64_t kRows = 16;
constexpr std::uint64_t kFewRows = 4;
constexpr std::uint64_t kManyClaims = 64;
// The column pass reads and writes kLanes values a row, rows far apart, an access the hardware does not foresee:
// the values kAheadRows rows ahead are asked for in advance.
constexpr std::uint64_t kAheadRows = 8;

struct PrimePower {
  std::uint64_t q = 0;
  unsigned k = 0;  // 0 when n is no power of its smallest prime factor
};

PrimePower prime_power_of(std::uint64_t n) {
  std::uint64_t q = n;
  for (std::uint64_t d = 2; d <= n / d; ++d) {
    if (n % d == 0) {
      q = d;
      break;
    }
  }
  unsigned k = 0;
  std::uint64_t rest = n;
  while (rest % q == 0) {
    rest /= q;
    ++k;
  }
  return {q, rest == 1 ? k : 0u};
}

std::uint64_t power(std::uint64_t q, unsigned k) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < k; ++i) r *= q;
  return r;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const noexcept {
    const std::uint64_t w[2] = {k.first, k.second};
    return cache_hash_words(w, 2);
  }
};
struct FactorPolicy {
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // (n, n1)
  using Value = SplitFactors;
  using Hash = PairHash;
  static constexpr std::size_t kDirectSlots = 0;
  static constexpr std::size_t kMapReserve = 0;
  static std::size_t slot(const Key&) noexcept { return 0; }
};
struct DirectPolicy {
  using Key = std::uint64_t;  // q
  using Value = SharedArray<Complex64>;
  struct Hash {
    std::size_t operator()(std::uint64_t q) const noexcept { return cache_hash_words(&q, 1); }
  };
  static constexpr std::size_t kDirectSlots = 0;
  static constexpr std::size_t kMapReserve = 0;
  static std::size_t slot(std::uint64_t) noexcept { return 0; }
};

// (cos, sin)(2 pi e/q) for e < q, each rounded once from long double.
SharedArray<Complex64> direct_table(std::uint64_t q) {
  return TieredCache<DirectPolicy>::get(q, [q] {
    return SharedArray<Complex64>::build(q, [q](Complex64* t) {
      const long double two_pi = 6.283185307179586476925286766559L;
      for (std::uint64_t e = 0; e < q; ++e) {
        const long double angle = (two_pi * static_cast<long double>(e)) / static_cast<long double>(q);
        t[e] = {static_cast<double>(std::cos(angle)), static_cast<double>(std::sin(angle))};
      }
    });
  });
}

inline Complex64 mul(Complex64 a, Complex64 b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

inline void prefetch_values(const Complex64* at, std::uint64_t count) {
  for (std::uint64_t j = 0; j < count; j += 4) __builtin_prefetch(static_cast<const void*>(at + j));
}

// A transform length q^k of one of the passes, with the table of its direct sums when it takes them.
struct Part {
  std::uint64_t q = 0;
  unsigned k = 0;
  std::uint64_t len = 0;
  std::uint64_t direct_max = 0;
  SharedArray<Complex64> direct;

  Part(std::uint64_t q_, unsigned k_, std::uint64_t direct_max_)
      : q(q_), k(k_), len(power(q_, k_)), direct_max(direct_max_) {
    if (k == 1 && q % 2 == 1 && q <= direct_max) direct = direct_table(q);
  }
  // Work space of batch().
  std::uint64_t work_len() const noexcept { return direct ? q * kLanes : len; }
};

// The transform of q^k contiguous values in place (k >= 2, or q without direct sums).
void contiguous(Complex64* x, const Part& p, Direction dir) {
  if (p.k == 1) return subfft_dispatch(x, p.q, dir);
  prime_power_split(x, p.q, p.k, dir, p.direct_max);
}

// The transforms of the first `used` of the kLanes interleaved sequences of a panel, in place.
void batch(Complex64* panel, std::uint64_t used, const Part& p, Direction dir, Complex64* work) {
  if (p.direct) {
    return kFftKernels.current().direct_dft(panel, p.q, dir == Direction::Forward ? -1 : 1, p.direct.data(), work);
  }
  for (std::uint64_t l = 0; l < used; ++l) {
    for (std::uint64_t t = 0; t < p.len; ++t) work[t] = panel[t * kLanes + l];
    contiguous(work, p, dir);
    for (std::uint64_t t = 0; t < p.len; ++t) panel[t * kLanes + l] = work[t];
  }
}

// Column pass: x (n1 rows of n2) into s (n1 rows of n2), column j2 transformed and multiplied by the factors.
void columns(const Complex64* x, Complex64* s, const Part& p, std::uint64_t n2, const Complex64* f, Direction dir) {
  const std::uint64_t n1 = p.len;
  const std::uint64_t blocks = (n2 - 1) / kLanes + 1;
  const bool conjugate = dir == Direction::Inverse;
  share_indices(blocks, [&](const auto& claim) {
    fft_scratch_pool(0).borrow(kLanes * n1 + p.work_len(), [&](Complex64* panel, std::size_t) {
      Complex64* work = panel + kLanes * n1;
      for (std::uint64_t b = claim(); b < blocks; b = claim()) {
        const std::uint64_t c0 = b * kLanes, width = std::min(kLanes, n2 - c0);
        for (std::uint64_t j1 = 0; j1 < n1; ++j1) {
          const Complex64* at = x + j1 * n2 + c0;
          if (j1 + kAheadRows < n1) prefetch_values(at + kAheadRows * n2, width);
          Complex64* row = panel + j1 * kLanes;
          for (std::uint64_t j = 0; j < width; ++j) row[j] = at[j];
          for (std::uint64_t j = width; j < kLanes; ++j) row[j] = {0.0, 0.0};
        }
        batch(panel, width, p, dir, work);
        // The exponent j2 k1 of each column as e_hi n1 + e_lo, advanced by j2 a row.
        std::uint64_t hi[kLanes], lo[kLanes], step_hi[kLanes], step_lo[kLanes];
        for (std::uint64_t j = 0; j < width; ++j) {
          hi[j] = lo[j] = 0;
          step_hi[j] = (c0 + j) / n1;
          step_lo[j] = (c0 + j) % n1;
        }
        for (std::uint64_t r = 0; r < n1; ++r) {
          Complex64* out = s + r * n2 + c0;
          if (r + kAheadRows < n1) prefetch_values(out + kAheadRows * n2, width);
          const Complex64* row = panel + r * kLanes;
          for (std::uint64_t j = 0; j < width; ++j) {
            const Complex64 w = split_factor(f, n1, hi[j], lo[j]);
            out[j] = mul(row[j], conjugate ? Complex64{w.re, -w.im} : w);
            lo[j] += step_lo[j];
            hi[j] += step_hi[j];
            if (lo[j] >= n1) {
              lo[j] -= n1;
              ++hi[j];
            }
          }
        }
      }
    });
  });
}

// Row pass: row k1 of s (n1 rows of n2) transformed and its value k2 stored at x[k1 + n1 k2].
void rows(Complex64* s, Complex64* x, std::uint64_t n1, const Part& p, Direction dir) {
  const std::uint64_t n2 = p.len;
  if (p.direct) {
    // kLanes rows at a time through a panel.
    const std::uint64_t claims = (n1 - 1) / kLanes + 1;
    share_indices(claims, [&](const auto& claim) {
      fft_scratch_pool(0).borrow(kLanes * n2 + p.work_len(), [&](Complex64* panel, std::size_t) {
        Complex64* work = panel + kLanes * n2;
        for (std::uint64_t b = claim(); b < claims; b = claim()) {
          const std::uint64_t r0 = b * kLanes, height = std::min(kLanes, n1 - r0);
          for (std::uint64_t c = 0; c < n2; ++c) {
            Complex64* row = panel + c * kLanes;
            for (std::uint64_t i = 0; i < height; ++i) row[i] = s[(r0 + i) * n2 + c];
            for (std::uint64_t i = height; i < kLanes; ++i) row[i] = {0.0, 0.0};
          }
          batch(panel, height, p, dir, work);
          for (std::uint64_t c = 0; c < n2; ++c) {
            Complex64* out = x + c * n1 + r0;
            const Complex64* row = panel + c * kLanes;
            for (std::uint64_t i = 0; i < height; ++i) out[i] = row[i];
          }
        }
      });
    });
    return;
  }
  const std::uint64_t per_claim = n1 >= kRows * kManyClaims ? kRows : kFewRows;
  const std::uint64_t claims = (n1 - 1) / per_claim + 1;
  share_indices(claims, [&](const auto& claim) {
    for (std::uint64_t b = claim(); b < claims; b = claim()) {
      const std::uint64_t r0 = b * per_claim, height = std::min(per_claim, n1 - r0);
      for (std::uint64_t i = 0; i < height; ++i) contiguous(s + (r0 + i) * n2, p, dir);
      for (std::uint64_t c = 0; c < n2; ++c) {
        Complex64* out = x + c * n1 + r0;
        for (std::uint64_t i = 0; i < height; ++i) out[i] = s[(r0 + i) * n2 + c];
      }
    }
  });
}

}  // namespace

void prime_power_split(Complex64* x, std::uint64_t q, unsigned k, Direction dir, std::uint64_t direct_max) {
  if (k < 2) {
    if (k == 1) subfft_dispatch(x, q, dir);
    return;
  }
  const Part column(q, k / 2, direct_max), row(q, k - k / 2, direct_max);
  const std::uint64_t n1 = column.len, n2 = row.len, n = n1 * n2;
  const SplitFactors f =
      TieredCache<FactorPolicy>::get({n, n1}, [&] { return build_split_factors(n, n1, n2); });
  fft_scratch_pool(3).borrow(n, [&](Complex64* s, std::size_t) {
    columns(x, s, column, n2, f.data(), dir);
    rows(s, x, n1, row, dir);
  });
}

bool prime_power_split_length(std::uint64_t n) noexcept { return n >= 2 && grid_length(std::bit_ceil(2 * n - 1)); }

void prime_power_transform(Complex64* data, std::uint64_t n, Direction dir) {
  if (n < 2) return;
  if (prime_power_split_length(n)) {
    const PrimePower p = prime_power_of(n);
    if (p.k >= 2) return prime_power_split(data, p.q, p.k, dir);
  }
  general_length_transform(data, n, dir);
}

}  // namespace ostrel
