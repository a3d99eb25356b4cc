#include "fft/rader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "fft/codelets.hpp"
#include "fft/dispatch.hpp"
#include "fft/good_thomas.hpp"
#include "fft/grid_convolution.hpp"
#include "fft/prime_power.hpp"
#include "fft/share_indices.hpp"
#include "fft/radix_composite.hpp"
#include "fft/rader_tables.hpp"
#include "fft/scratch.hpp"
#include "fft/stockham.hpp"
#include "fft/tiered_cache.hpp"
#include "fft/twiddles.hpp"

namespace ostrel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// ---- generators ----------------------------------------------------------------------------------------------

struct KnownRoot {
  std::uint16_t p;
  std::uint8_t g;
};
constexpr KnownRoot kKnownRoots[] = {
    {2, 1},   {3, 2},   {5, 2},   {11, 2},  {13, 2},  {19, 2},  {29, 2},  {37, 2},  {53, 2},  {59, 2},  {61, 2},
    {67, 2},  {83, 2},  {101, 2}, {131, 2}, {173, 2}, {179, 2}, {181, 2}, {197, 2}, {7, 3},   {17, 3},  {31, 3},
    {43, 3},  {79, 3},  {89, 3},  {113, 3}, {127, 3}, {199, 3}, {23, 5},  {47, 5},  {73, 5},  {97, 5},  {167, 5},
    {193, 5}, {41, 6},  {109, 6}, {151, 6}, {71, 7}};

std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exp, std::uint64_t mod) {
  unsigned __int128 result = 1, b = base % mod;
  while (exp != 0) {
    if (exp & 1) result = result * b % mod;
    b = b * b % mod;
    exp >>= 1;
  }
  return static_cast<std::uint64_t>(result);
}

// (a b) mod p for a, b < p: in 64 bits while the product fits, the same value as the 128-bit product.
inline std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t p) {
  if (p <= (std::uint64_t{1} << 32)) return a * b % p;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b % p);
}

// Entries per chunk of the long tables and passes that are shared out to the workers; passes over fewer values
// than kSpreadMin run on the calling thread.
constexpr std::uint64_t kSpreadChunk = std::uint64_t{1} << 15;
constexpr std::uint64_t kSpreadMin = std::uint64_t{1} << 18;

std::atomic<std::uint32_t> g_generator_cells[4096];

struct GenPolicy {
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  using Value = SharedArray<std::uint64_t>;
  struct Hash {
    std::size_t operator()(const Key& k) const noexcept {
      const std::uint64_t w[2] = {k.first, k.second};
      return cache_hash_words(w, 2);
    }
  };
  static constexpr std::size_t kDirectSlots = 4096;
  static constexpr std::size_t kMapReserve = 14;
  static std::size_t slot(const Key& k) noexcept { return k.first < kDirectSlots ? k.first : kDirectSlots; }
};

// ---- Bluestein kernel spectra ----------------------------------------------------------------------------------

struct BluesteinKey {
  std::uint64_t len;
  bool inverse;
  std::uint64_t m;
  friend bool operator==(const BluesteinKey&, const BluesteinKey&) = default;
};
struct BluesteinPolicy {
  using Key = BluesteinKey;
  using Value = SharedArray<Complex64>;
  struct Hash {
    std::size_t operator()(const BluesteinKey& k) const noexcept {
      const std::uint64_t w[3] = {k.len, k.inverse ? 1u : 0u, k.m};
      return cache_hash_words(w, 3);
    }
  };
  static constexpr std::size_t kDirectSlots = 8192;
  static constexpr std::size_t kMapReserve = 14;
  static std::size_t slot(const BluesteinKey& k) noexcept {
    return k.len < 4096 ? static_cast<std::size_t>(2 * k.len + (k.inverse ? 1 : 0)) : kDirectSlots;
  }
};

std::uint64_t padded_length(std::uint64_t len) { return len <= 1 ? 1 : std::bit_ceil(2 * len - 1); }

// A power-of-two transform of M values: the Stockham engine with the thread's cached table from 64 points on.
void pow2_transform(Complex64* data, std::uint64_t m, Direction dir) {
  if (m >= 64) {
    const TwiddleView tw = stockham_twiddle_view(m, dir);
    fft_scratch_pool(0).borrow(m, [&](Complex64* scratch, std::size_t len) {
      stockham_pow2_dispatch(data, m, scratch, len, tw.data, tw.len);
    });
    return;
  }
  subfft_dispatch(data, m, dir);
}

Complex64 kernel_root(std::uint64_t e, double s, std::uint64_t p) {
  const double angle = (static_cast<double>(e) * (s * kTwoPi)) / static_cast<double>(p);
  return {std::cos(angle), std::sin(angle)};
}

SharedArray<Complex64> bluestein_spectrum(std::uint64_t p, std::uint64_t m, Direction dir) {
  const std::uint64_t len = p - 1, size = padded_length(len);
  const double s = dir == Direction::Forward ? -1.0 : 1.0;
  if (grid_length(size)) {
    // The kernel in natural order in a work buffer of the grid, rows shared out to the workers (each range of
    // rows from its own power of m), then its transform in grid order into the new array.
    const GridShape g = grid_shape(size);
    return SharedArray<Complex64>::build(size, [&](Complex64* buf) {
      fft_scratch_pool(3).borrow(g.size(), [&](Complex64* work, std::size_t) {
        share_ranges(g.rows, std::max<std::uint64_t>(1, kSpreadChunk / g.cols), [&](std::uint64_t r0, std::uint64_t r1) {
          std::uint64_t k = r0 * g.cols;
          std::uint64_t e = k < len ? pow_mod(m, k, p) : 0;
          for (std::uint64_t r = r0; r < r1; ++r) {
            Complex64* row = work + r * g.stride;
            for (std::uint64_t c = 0; c < g.cols; ++c, ++k) {
              if (k >= len) {
                row[c] = {0.0, 0.0};
                continue;
              }
              row[c] = kernel_root(e, s, p);
              e = mul_mod(e, m, p);
            }
          }
        });
        grid_spectrum(work, g, buf);
      });
    });
  }
  return SharedArray<Complex64>::build(size, [&](Complex64* buf) {
    for (std::uint64_t i = 0; i < size; ++i) buf[i] = {0.0, 0.0};
    std::uint64_t e = 1;
    for (std::uint64_t k = 0; k < len; ++k) {
      buf[k] = kernel_root(e, s, p);
      e = static_cast<std::uint64_t>(static_cast<unsigned __int128>(e) * m % p);
    }
    pow2_transform(buf, size, Direction::Forward);
  });
}

// ---- the forward step of a convolution ------------------------------------------------------------------------

void multiply(Complex64* data, std::uint64_t n, std::span<const Complex64> spectrum) {
  complex_pointwise_mul(std::span<Complex64>(data, n), spectrum);
}

// Forward transform of L values followed by the product with the spectrum; `good_thomas` allows the prime-factor
// route of the whole-length convolution.
enum class Route { FusedLeaf, Codelet, Radix, GoodThomas, Dispatch };
Route forward_step(Complex64* data, std::uint64_t l, std::span<const Complex64> spectrum, bool good_thomas,
                   std::optional<RadixList>& list, std::optional<GoodThomasSplit>& split) {
  if (fused_leaf_mul(data, l, spectrum)) return Route::FusedLeaf;
  if (codelet_dispatch_fwd(data, l)) {
    multiply(data, l, spectrum);
    return Route::Codelet;
  }
  list = radix_factors(l);
  if (list) {
    radix_composite_fwd(data, l, std::span<const std::uint64_t>(list->data(), list->size()), spectrum);
    return Route::Radix;
  }
  if (good_thomas) {
    split = good_thomas_split(l);
    if (split) {
      good_thomas_driver_fwd(data, l, split->n1, split->n2);
      multiply(data, l, spectrum);
      return Route::GoodThomas;
    }
  }
  subfft_dispatch_fwd(data, l);
  multiply(data, l, spectrum);
  return Route::Dispatch;
}

void scale_real(Complex64* data, std::uint64_t n, double f) {
  for (std::uint64_t i = 0; i < n; ++i) data[i] = {data[i].re * f, data[i].im * f};
}

// ---- the fourteen static primes ---------------------------------------------------------------------------------

struct StaticRaderTable {
  std::uint64_t p = 0;
  std::uint64_t in[52] = {};   // g^q mod p
  std::uint64_t out[52] = {};  // h^q mod p
  Complex64 spectrum[2][52] = {};  // forward, inverse; each with the factor 1/m
  CodeletPair codelet{nullptr, nullptr};
};

StaticRaderTable build_static(std::uint64_t p, std::uint64_t g, std::uint64_t h) {
  StaticRaderTable t;
  t.p = p;
  const std::uint64_t m = p - 1;
  std::uint64_t a = 1, b = 1;
  for (std::uint64_t q = 0; q < m; ++q) {
    t.in[q] = a;
    t.out[q] = b;
    a = a * g % p;
    b = b * h % p;
  }
  const long double two_pi = 6.283185307179586476925286766559L;
  for (int dir = 0; dir < 2; ++dir) {
    const long double s = dir == 0 ? -1.0L : 1.0L;
    for (std::uint64_t k = 0; k < m; ++k) {
      long double re = 0, im = 0;
      for (std::uint64_t q = 0; q < m; ++q) {
        const long double angle = s * two_pi * static_cast<long double>(t.out[q]) / static_cast<long double>(p) -
                                  two_pi * static_cast<long double>(q * k % m) / static_cast<long double>(m);
        re += std::cos(angle);
        im += std::sin(angle);
      }
      t.spectrum[dir][k] = {static_cast<double>(re / static_cast<long double>(m)),
                            static_cast<double>(im / static_cast<long double>(m))};
    }
  }
  t.codelet = *codelet_for_length(m);
  return t;
}

struct StaticRaderTables {
  std::array<StaticRaderTable, 14> t;
  StaticRaderTables()
      : t{build_static(5, 2, 3),    build_static(7, 3, 5),    build_static(11, 2, 6),   build_static(13, 2, 7),
          build_static(17, 3, 6),   build_static(19, 2, 10),  build_static(23, 5, 14),  build_static(29, 2, 15),
          build_static(31, 3, 21),  build_static(37, 2, 19),  build_static(41, 6, 7),   build_static(43, 3, 29),
          build_static(47, 5, 19),  build_static(53, 2, 27)} {}
  const StaticRaderTable* find(std::uint64_t p) const {
    for (const StaticRaderTable& e : t)
      if (e.p == p) return &e;
    return nullptr;
  }
};
const StaticRaderTables& static_tables() {
  static const StaticRaderTables tables;
  return tables;
}

void static_transform(const StaticRaderTable& t, Complex64* data, Direction dir) {
  const std::uint64_t m = t.p - 1;
  alignas(16) Complex64 a[52];
  const Complex64 x0 = data[0];
  Complex64 dc = x0;
  for (std::uint64_t q = 0; q < m; ++q) {
    a[q] = data[t.in[q]];
    dc = {dc.re + a[q].re, dc.im + a[q].im};
  }
  data[0] = dc;
  t.codelet.fwd(a);
  const Complex64* sp = t.spectrum[dir == Direction::Forward ? 0 : 1];
  for (std::uint64_t k = 0; k < m; ++k) {
    const Complex64 u = a[k], v = sp[k];
    a[k] = {u.re * v.re - u.im * v.im, u.re * v.im + u.im * v.re};
  }
  t.codelet.inv(a);
  for (std::uint64_t q = 0; q < m; ++q) data[t.out[q]] = {a[q].re + x0.re, a[q].im + x0.im};
}

// The cyclic convolution of v (p - 1 values) with the Rader kernel of (p, g_inv), by the method of p.
void convolve_by_method(Complex64* v, std::uint64_t p, std::uint64_t g_inv, Direction dir) {
  switch (rader_method(p)) {
    case RaderMethod::Spectrum: {
      const RaderKey key{p, dir == Direction::Forward ? 0u : 1u, g_inv};
      const ComplexTable s = dir == Direction::Forward ? rader_prime_kernel_fwd(key) : rader_prime_kernel_inv(key);
      rader_convolve(v, p - 1, std::span<const Complex64>(s.data(), s.size()));
      return;
    }
    case RaderMethod::Scalar:
      scalar_rader_convolve(v, p, g_inv, dir);
      return;
    case RaderMethod::Bluestein:
      bluestein_convolve(v, p, g_inv, dir);
      return;
  }
}

template <Direction D>
void ordered(Complex64* data, std::uint64_t len, std::uint64_t p, std::uint64_t g_inv) {
  if (p == 0) orlix::invariant_failure("mid > len");
  if (p > len) {
    orlix::invariant_failure("range end index " + std::to_string(p) + " out of range for slice of length " +
                             std::to_string(len));
  }
  if (p == 1) return;
  const Complex64 x0 = data[0];
  Complex64* v = data + 1;
  Complex64 sum{0.0, 0.0};
  for (std::uint64_t i = 0; i + 1 < p; ++i) sum = {sum.re + v[i].re, sum.im + v[i].im};
  convolve_by_method(v, p, g_inv, D);
  data[0] = {sum.re + x0.re, sum.im + x0.im};
  if (p - 1 >= kSpreadMin) {
    share_ranges(p - 1, kSpreadChunk, [&](std::uint64_t start, std::uint64_t end) {
      for (std::uint64_t k = start; k < end; ++k) v[k] = {v[k].re + x0.re, v[k].im + x0.im};
    });
    return;
  }
  for (std::uint64_t k = 0; k + 1 < p; ++k) v[k] = {v[k].re + x0.re, v[k].im + x0.im};
}

}  // namespace

RaderMethod rader_method(std::uint64_t p) noexcept {
  if (p < 2 || p > 2048) return RaderMethod::Bluestein;
  std::uint64_t m = p - 1;
  for (std::uint64_t f : {2u, 3u, 5u, 7u, 11u, 13u, 17u, 23u})
    while (m % f == 0) m /= f;
  if (m != 1) return RaderMethod::Bluestein;
  return p <= 32 ? RaderMethod::Spectrum : RaderMethod::Scalar;
}

std::uint64_t primitive_root(std::uint64_t p) {
  for (const KnownRoot& k : kKnownRoots)
    if (k.p == p) return k.g;
  if (p < 3) orlix::invariant_failure("internal error: entered unreachable code: Prime must have a primitive root");
  std::uint64_t factors[64];
  std::size_t count = 0;
  std::uint64_t rem = p - 1;
  auto record = [&](std::uint64_t f) {
    if (count == 0 || factors[count - 1] != f) factors[count++] = f;
  };
  while (rem % 2 == 0) {
    record(2);
    rem /= 2;
  }
  for (std::uint64_t d = 3; d * d <= rem; d += 2) {
    while (rem % d == 0) {
      record(d);
      rem /= d;
    }
  }
  if (rem > 1) record(rem);
  for (std::uint64_t g = 2; g < p; ++g) {
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) ok = pow_mod(g, (p - 1) / factors[i], p) != 1;
    if (ok) return g;
  }
  orlix::invariant_failure("internal error: entered unreachable code: Prime must have a primitive root");
}

std::pair<std::uint64_t, std::uint64_t> rader_generator(std::uint64_t p) {
  if (p < 4096) {
    const std::uint32_t cell = g_generator_cells[p].load(std::memory_order_relaxed);
    if (cell != 0) return {cell >> 16, cell & 0xFFFF};
  }
  const std::uint64_t g = primitive_root(p);
  std::uint64_t g_inv = 1;
  if (g > 1) {
    const GcdTriple r = extended_gcd(static_cast<std::int64_t>(g), static_cast<std::int64_t>(p));
    std::int64_t s = r.s % static_cast<std::int64_t>(p);
    if (s < 0) s += static_cast<std::int64_t>(p);
    g_inv = static_cast<std::uint64_t>(s);
  }
  if (p < 4096) g_generator_cells[p].store(static_cast<std::uint32_t>((g << 16) | g_inv), std::memory_order_relaxed);
  return {g, g_inv};
}

SharedArray<std::uint64_t> generator_power_table(std::uint64_t p, std::uint64_t g) {
  return TieredCache<GenPolicy>::get({p, g}, [=] {
    return SharedArray<std::uint64_t>::build(p - 1, [&](std::uint64_t* t) {
      if (p - 1 >= kSpreadMin) {
        // Chunks from their own powers of g: the same entries.
        share_ranges(p - 1, kSpreadChunk, [&](std::uint64_t start, std::uint64_t end) {
          std::uint64_t v = pow_mod(g, start, p);
          for (std::uint64_t i = start; i < end; ++i) {
            t[i] = v;
            v = mul_mod(v, g, p);
          }
        });
        return;
      }
      std::uint64_t v = 1;
      for (std::uint64_t i = 0; i + 1 < p; ++i) {
        t[i] = v;
        v = static_cast<std::uint64_t>(static_cast<unsigned __int128>(v) * g % p);
      }
    });
  });
}

bool fused_leaf_mul(Complex64* data, std::uint64_t p, std::span<const Complex64> spectrum) {
  CodeletFn leaf = nullptr;
  switch (p) {
    case 11: leaf = &dft_leaf_n11_fwd; break;
    case 13: leaf = &dft_leaf_n13_fwd; break;
    case 17: leaf = &dft_leaf_n17_fwd; break;
    case 19: leaf = &dft_leaf_n19_fwd; break;
    case 23: leaf = &dft_leaf_n23_fwd; break;
    case 29: leaf = &dft_leaf_n29_fwd; break;
    case 31: leaf = &dft_leaf_n31_fwd; break;
    case 37: leaf = &dft_leaf_n37_fwd; break;
    case 41: leaf = &dft_leaf_n41_fwd; break;
    case 43: leaf = &dft_leaf_n43_fwd; break;
    case 47: leaf = &dft_leaf_n47_fwd; break;
    case 53: leaf = &dft_leaf_n53_fwd; break;
    default: return false;
  }
  if (spectrum.size() != p) orlix::invariant_failure("called `Result::unwrap()` on an `Err` value");
  leaf(data);
  multiply(data, p, spectrum);
  return true;
}

void subfft_inverse_scaled(Complex64* data, std::uint64_t n) {
  if (n < 2) return;
  const double f = 1.0 / static_cast<double>(n);
  if (std::has_single_bit(n) && n >= 16) {
    subfft_dispatch_inv(data, n);
    scale_complex_by_real(data, n, f);
    return;
  }
  if (codelet_dispatch_inv_scaled(data, n)) return;
  if (const auto list = static_radix_list(n)) {
    radix_composite_inv(data, n, *list);
    scale_real(data, n, f);
    return;
  }
  if (const auto list = radix_factors(n)) {
    radix_composite_inv(data, n, std::span<const std::uint64_t>(list->data(), list->size()));
    scale_real(data, n, f);
    return;
  }
  if (const auto split = good_thomas_split(n)) {
    good_thomas_driver_inv(data, n, split->n1, split->n2);
    scale_by_inverse_length(data, n, n);
    return;
  }
  if (is_prime_uncached(n)) {
    static_rader_inv(data, n);
  } else {
    prime_power_transform(data, n, Direction::Inverse);
  }
  scale_by_inverse_length(data, n, n);
}

void rader_convolve(Complex64* data, std::uint64_t n, std::span<const Complex64> spectrum) {
  std::optional<RadixList> list;
  std::optional<GoodThomasSplit> split;
  switch (forward_step(data, n, spectrum, true, list, split)) {
    case Route::FusedLeaf:
    case Route::Codelet:
      codelet_dispatch_inv_scaled(data, n);
      return;
    case Route::Radix:
      radix_composite_inv(data, n, std::span<const std::uint64_t>(list->data(), list->size()));
      scale_real(data, n, 1.0 / static_cast<double>(n));
      return;
    case Route::GoodThomas:
      good_thomas_driver_inv(data, n, split->n1, split->n2);
      scale_by_inverse_length(data, n, n);
      return;
    case Route::Dispatch:
      subfft_inverse_scaled(data, n);
      return;
  }
}

void rader_split_convolution(Complex64* data, std::uint64_t n, std::span<const Complex64> spectrum_a,
                             std::span<const Complex64> spectrum_b, std::span<const Complex64> twist) {
  const std::uint64_t h = n / 2;
  if (twist.size() < h) {
    orlix::invariant_failure("index out of bounds: the len is " + std::to_string(twist.size()) +
                             " but the index is " + std::to_string(twist.size()));
  }
  for (std::uint64_t j = 0; j < h; ++j) {
    const Complex64 a = data[j], b = data[j + h], w = twist[j];
    const Complex64 d{a.re - b.re, a.im - b.im};
    data[j] = {a.re + b.re, a.im + b.im};
    data[j + h] = {d.re * w.re - d.im * w.im, d.re * w.im + d.im * w.re};
  }
  for (int half = 0; half < 2; ++half) {
    Complex64* part = data + half * h;
    std::optional<RadixList> list;
    std::optional<GoodThomasSplit> split;
    forward_step(part, h, half == 0 ? spectrum_a : spectrum_b, false, list, split);
    if (!codelet_dispatch_inv_scaled(part, h)) subfft_inverse_scaled(part, h);
  }
  for (std::uint64_t i = 0; i < h; ++i) {
    const Complex64 u = data[i], v = data[i + h], w = twist[i];
    const Complex64 t{v.re * w.re + v.im * w.im, v.im * w.re - v.re * w.im};
    data[i] = {(u.re + t.re) * 0.5, (u.im + t.im) * 0.5};
    data[i + h] = {(u.re - t.re) * 0.5, (u.im - t.im) * 0.5};
  }
}

void scalar_rader_convolve(Complex64* values, std::uint64_t p, std::uint64_t m, Direction dir) {
  const RaderKey key{p, dir == Direction::Forward ? 0u : 1u, m};
  const HalfKernels k = dir == Direction::Forward ? rader_half_kernels_fwd(key) : rader_half_kernels_inv(key);
  const ComplexTable tw = half_twiddles((p - 1) / 2);
  rader_split_convolution(values, p - 1, std::span<const Complex64>(k.a.data(), k.a.size()),
                          std::span<const Complex64>(k.b.data(), k.b.size()),
                          std::span<const Complex64>(tw.data(), tw.size()));
}

void bluestein_convolve(Complex64* values, std::uint64_t p, std::uint64_t m, Direction dir) {
  const std::uint64_t len = p - 1;
  const BluesteinKey key{len, dir == Direction::Inverse, m};
  const SharedArray<Complex64> spectrum =
      TieredCache<BluesteinPolicy>::get(key, [&] { return bluestein_spectrum(p, m, dir); });
  const std::uint64_t size = spectrum.size();
  if (grid_length(size)) {
    const GridShape g = grid_shape(size);
    fft_scratch_pool(3).borrow(g.size(), [&](Complex64* w, std::size_t) {
      grid_convolve(values, len, w, g, spectrum.data(), 2 * len - 1);
      const double f = 1.0 / static_cast<double>(size);
      share_ranges(len - 1, kSpreadChunk, [&](std::uint64_t start, std::uint64_t end) {
        for (std::uint64_t i = start; i < end; ++i) {
          const Complex64 a = w[g.position(i)], b = w[g.position(i + len)];
          values[i] = {(a.re + b.re) * f, (a.im + b.im) * f};
        }
      });
      const Complex64 last = w[g.position(len - 1)];
      values[len - 1] = {last.re * f, last.im * f};
    });
    return;
  }
  fft_scratch_pool(3).borrow(size, [&](Complex64* w, std::size_t) {
    std::memcpy(static_cast<void*>(w), values, len * sizeof(Complex64));
    std::memset(static_cast<void*>(w + len), 0, (size - len) * sizeof(Complex64));
    pow2_transform(w, size, Direction::Forward);
    multiply(w, size, std::span<const Complex64>(spectrum.data(), size));
    pow2_transform(w, size, Direction::Inverse);
    const double f = 1.0 / static_cast<double>(size);
    for (std::uint64_t i = 0; i + 1 < len; ++i) {
      values[i] = {(w[i].re + w[i + len].re) * f, (w[i].im + w[i + len].im) * f};
    }
    values[len - 1] = {w[len - 1].re * f, w[len - 1].im * f};
  });
}

void rader_transform(Complex64* data, std::uint64_t len, std::uint64_t p, Direction dir) {
  if (len == 0) orlix::invariant_failure("index out of bounds: the len is 0 but the index is 0");
  const auto [g, g_inv] = rader_generator(p);
  const SharedArray<std::uint64_t> perm = generator_power_table(p, g);
  const Complex64 x0 = data[0];
  const std::uint64_t m = p - 1;
  fft_scratch_pool(2).borrow(m, [&](Complex64* v, std::size_t) {
    // DC sum of x[1 .. p - 1]: four partial sums, combined in pairs, then the rest one by one.
    double sr[4] = {0, 0, 0, 0}, si[4] = {0, 0, 0, 0};
    const std::uint64_t whole = m / 4 * 4;
    for (std::uint64_t j = 0; j < whole; j += 4)
      for (int r = 0; r < 4; ++r) {
        sr[r] += data[1 + j + r].re;
        si[r] += data[1 + j + r].im;
      }
    double sre = (sr[0] + sr[1]) + (sr[2] + sr[3]), sim = (si[0] + si[1]) + (si[2] + si[3]);
    for (std::uint64_t j = whole; j < m; ++j) {
      sre += data[1 + j].re;
      sim += data[1 + j].im;
    }
    // The gather and the scatter move values only (and add x0 to each), so the workers may share them out.
    const bool spread = m >= kSpreadMin;
    if (spread) {
      share_ranges(m, kSpreadChunk, [&](std::uint64_t start, std::uint64_t end) {
        for (std::uint64_t q = start; q < end; ++q) v[q] = data[perm[q]];
      });
    } else {
      for (std::uint64_t q = 0; q < m; ++q) v[q] = data[perm[q]];
    }
    convolve_by_method(v, p, g_inv, dir);
    data[0] = {sre + x0.re, sim + x0.im};
    data[perm[0]] = {v[0].re + x0.re, v[0].im + x0.im};
    if (spread) {
      share_ranges(m - 1, kSpreadChunk, [&](std::uint64_t start, std::uint64_t end) {
        for (std::uint64_t k = start + 1; k < end + 1; ++k) data[perm[m - k]] = {v[k].re + x0.re, v[k].im + x0.im};
      });
    } else {
      for (std::uint64_t k = 1; k < m; ++k) data[perm[m - k]] = {v[k].re + x0.re, v[k].im + x0.im};
    }
  });
}

void rader_ordered_fwd(Complex64* data, std::uint64_t len, std::uint64_t p, std::uint64_t g_inv) {
  ordered<Direction::Forward>(data, len, p, g_inv);
}
void rader_ordered_inv(Complex64* data, std::uint64_t len, std::uint64_t p, std::uint64_t g_inv) {
  ordered<Direction::Inverse>(data, len, p, g_inv);
}

void static_rader_fwd(Complex64* data, std::uint64_t n) {
  if (const StaticRaderTable* t = static_tables().find(n)) return static_transform(*t, data, Direction::Forward);
  rader_transform(data, n, n, Direction::Forward);
}

void static_rader_inv(Complex64* data, std::uint64_t n) {
  if (const StaticRaderTable* t = static_tables().find(n)) return static_transform(*t, data, Direction::Inverse);
  rader_transform(data, n, n, Direction::Inverse);
}

}  // namespace ostrel
