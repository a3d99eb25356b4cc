#include "fft/general_length.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "fft/dispatch.hpp"
#include "fft/grid_convolution.hpp"
#include "fft/share_indices.hpp"
#include "fft/scratch.hpp"
#include "fft/shared_array.hpp"
#include "fft/tiered_cache.hpp"

namespace ostrel {
namespace {

struct ChirpTables {
  SharedArray<Complex64> chirp;     // w_k, k < n
  SharedArray<Complex64> spectrum;  // forward transform of conj(w) wrapped circularly onto M values
};

struct KeyHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint8_t>& k) const noexcept {
    const std::uint64_t w[2] = {k.first, k.second};
    return cache_hash_words(w, 2);
  }
};
struct ChirpPolicy {
  using Key = std::pair<std::uint64_t, std::uint8_t>;
  using Value = ChirpTables;
  using Hash = KeyHash;
  static constexpr std::size_t kDirectSlots = 0;
  static constexpr std::size_t kMapReserve = 0;
  static std::size_t slot(const Key&) noexcept { return 0; }
  static std::size_t bytes(const ChirpTables& t) noexcept { return cached_bytes(t.chirp) + cached_bytes(t.spectrum); }
};

std::uint64_t padded_length(std::uint64_t n) { return std::bit_ceil(2 * n - 1); }

// Values per range of the passes shared out to the workers.
constexpr std::uint64_t kSpreadChunk = std::uint64_t{1} << 15;

ChirpTables build(std::uint64_t n, Direction dir) {
  const double s = dir == Direction::Forward ? -1.0 : 1.0;
  const std::uint64_t m = padded_length(n);
  ChirpTables t;
  t.chirp = SharedArray<Complex64>::build(n, [&](Complex64* w) {
    for (std::uint64_t k = 0; k < n; ++k) {
      // k^2 mod 2n keeps the angle small, so the chirp stays accurate for large k.
      const auto r = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * k % (2 * n));
      const double theta = s * (3.141592653589793 * static_cast<double>(r)) / static_cast<double>(n);
      w[k] = {std::cos(theta), std::sin(theta)};
    }
  });
  if (grid_length(m)) {
    // The wrapped sequence in a work buffer of the grid, then its transform in grid order into the new array.
    const GridShape g = grid_shape(m);
    t.spectrum = SharedArray<Complex64>::build(m, [&](Complex64* b) {
      fft_scratch_pool(3).borrow(g.size(), [&](Complex64* work, std::size_t) {
        share_ranges(m, kSpreadChunk, [&](std::uint64_t start, std::uint64_t end) {
          for (std::uint64_t i = start; i < end; ++i) {
            const std::uint64_t k = i < n ? i : m - i < n ? m - i : 0;
            work[g.position(i)] = k == 0 && i != 0 ? Complex64{0.0, 0.0} : Complex64{t.chirp[k].re, -t.chirp[k].im};
          }
        });
        grid_spectrum(work, g, b);
      });
    });
    return t;
  }
  t.spectrum = SharedArray<Complex64>::build(m, [&](Complex64* b) {
    for (std::uint64_t i = 0; i < m; ++i) b[i] = {0.0, 0.0};
    for (std::uint64_t k = 0; k < n; ++k) {
      const Complex64 c{t.chirp[k].re, -t.chirp[k].im};
      b[k] = c;
      if (k != 0) b[m - k] = c;
    }
    subfft_dispatch_fwd(b, m);
  });
  return t;
}

// The same transform for a padded length on the grid: the chirped input is convolved from the caller's buffer,
// with the spectrum in grid order.
void grid_transform(Complex64* data, std::uint64_t n, const ChirpTables& t, const GridShape& g) {
  const Complex64* w = t.chirp.data();
  share_ranges(n, kSpreadChunk, [&](std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t j = start; j < end; ++j) {
      const Complex64 x = data[j];
      data[j] = {x.re * w[j].re - x.im * w[j].im, x.re * w[j].im + x.im * w[j].re};
    }
  });
  fft_scratch_pool(3).borrow(g.size(), [&](Complex64* a, std::size_t) {
    grid_convolve(data, n, a, g, t.spectrum.data(), n);
    const double scale = 1.0 / static_cast<double>(g.m);
    share_ranges(n, kSpreadChunk, [&](std::uint64_t start, std::uint64_t end) {
      for (std::uint64_t k = start; k < end; ++k) {
        const Complex64 v = a[g.position(k)];
        const Complex64 c{v.re * scale, v.im * scale};
        data[k] = {c.re * w[k].re - c.im * w[k].im, c.re * w[k].im + c.im * w[k].re};
      }
    });
  });
}

}  // namespace

void general_length_transform(Complex64* data, std::uint64_t n, Direction dir) {
  if (n < 2) return;
  const ChirpTables t =
      TieredCache<ChirpPolicy>::get({n, static_cast<std::uint8_t>(dir)}, [&] { return build(n, dir); });
  const std::uint64_t m = padded_length(n);
  if (grid_length(m)) return grid_transform(data, n, t, grid_shape(m));
  fft_scratch_pool(3).borrow(m, [&](Complex64* a, std::size_t) {
    const Complex64* w = t.chirp.data();
    for (std::uint64_t j = 0; j < n; ++j) {
      const Complex64 x = data[j];
      a[j] = {x.re * w[j].re - x.im * w[j].im, x.re * w[j].im + x.im * w[j].re};
    }
    std::memset(static_cast<void*>(a + n), 0, (m - n) * sizeof(Complex64));
    subfft_dispatch_fwd(a, m);
    const Complex64* b = t.spectrum.data();
    for (std::uint64_t i = 0; i < m; ++i) {
      const Complex64 u = a[i], v = b[i];
      a[i] = {u.re * v.re - u.im * v.im, u.re * v.im + u.im * v.re};
    }
    subfft_dispatch_inv(a, m);
    const double scale = 1.0 / static_cast<double>(m);
    for (std::uint64_t k = 0; k < n; ++k) {
      const Complex64 c{a[k].re * scale, a[k].im * scale};
      data[k] = {c.re * w[k].re - c.im * w[k].im, c.re * w[k].im + c.im * w[k].re};
    }
  });
}

}  // namespace ostrel
