#include "fft/rader_tables.hpp"

#include <cmath>
#include <unordered_map>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "fft/codelets.hpp"
#include "fft/dispatch.hpp"
#include "fft/thread_holder.hpp"
#include "fft/tiered_cache.hpp"

namespace ostrel {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

struct RaderKeyHash {
  std::size_t operator()(const RaderKey& k) const noexcept {
    const std::uint64_t w[3] = {k.p, k.direction, k.multiplier};
    return cache_hash_words(w, 3);
  }
};

// Slot 2 p + direction for p below 4096.
template <class V>
struct RaderPolicy {
  using Key = RaderKey;
  using Value = V;
  using Hash = RaderKeyHash;
  static constexpr std::size_t kDirectSlots = 8192;
  static constexpr std::size_t kMapReserve = 14;
  static std::size_t slot(const RaderKey& k) noexcept {
    return k.p < 4096 ? static_cast<std::size_t>(2 * k.p + (k.direction != 0 ? 1 : 0)) : kDirectSlots;
  }
};
struct KernelPolicy : RaderPolicy<ComplexTable> {};
struct HalfPolicy : RaderPolicy<HalfKernels> {
  static std::size_t bytes(const HalfKernels& k) noexcept { return cached_bytes(k.a) + cached_bytes(k.b); }
};
struct HalfTwiddlePolicy {
  using Key = std::uint64_t;
  using Value = ComplexTable;
  struct Hash {
    std::size_t operator()(std::uint64_t n) const noexcept { return cache_hash_words(&n, 1); }
  };
  static constexpr std::size_t kDirectSlots = 4096;
  static constexpr std::size_t kMapReserve = 14;
  static std::size_t slot(std::uint64_t n) noexcept { return n < kDirectSlots ? n : kDirectSlots; }
};

// e^(s 2 pi i h/p) with the angle (h s 2pi)/p.
Complex64 root(std::uint64_t h, double s, std::uint64_t p) {
  const double theta = (static_cast<double>(h) * (s * kTwoPi)) / static_cast<double>(static_cast<std::int64_t>(p));
  return {std::cos(theta), std::sin(theta)};
}

ComplexTable build_kernel(const RaderKey& key) {
  const double s = key.direction == 0 ? -1.0 : 1.0;
  const std::uint64_t p = key.p;
  return ComplexTable::build(p - 1, [&](Complex64* k) {
    std::uint64_t h = 1;
    for (std::uint64_t i = 0; i + 1 < p; ++i) {
      k[i] = root(h, s, p);
      h = h * key.multiplier % p;
    }
    subfft_dispatch_fwd(k, p - 1);
  });
}

HalfKernels build_half(const RaderKey& key) {
  const double s = key.direction == 0 ? -1.0 : 1.0;
  const std::uint64_t p = key.p, m = (p - 1) / 2;
  std::vector<std::uint64_t, dwellmire::BufferStdAllocator<std::uint64_t>> h(2 * m);
  std::uint64_t cur = 1;
  for (std::uint64_t k = 0; k < 2 * m; ++k) {
    h[k] = cur;
    cur = cur * key.multiplier % p;
  }
  const double step = kPi / static_cast<double>(static_cast<std::int64_t>(m));
  HalfKernels out;
  out.a = ComplexTable::build(m, [&](Complex64* a) {
    for (std::uint64_t k = 0; k < m; ++k) {
      const Complex64 x = root(h[k], s, p), y = root(h[m + k], s, p);
      a[k] = {x.re + y.re, x.im + y.im};
    }
    subfft_dispatch_fwd(a, m);
  });
  out.b = ComplexTable::build(m, [&](Complex64* b) {
    for (std::uint64_t k = 0; k < m; ++k) {
      const Complex64 x = root(h[k], s, p), y = root(h[m + k], s, p);
      const Complex64 d{x.re - y.re, x.im - y.im};
      const double phi = static_cast<double>(static_cast<std::int64_t>(k)) * step;
      const Complex64 w{std::cos(phi), std::sin(phi)};
      b[k] = {w.re * d.re - w.im * d.im, w.re * d.im + w.im * d.re};
    }
    subfft_dispatch_fwd(b, m);
  });
  return out;
}

struct ConvolutionKernels {
  std::vector<std::optional<ComplexTable>, dwellmire::BufferStdAllocator<std::optional<ComplexTable>>> slots;
  std::unordered_map<RaderKey, ComplexTable, RaderKeyHash, std::equal_to<RaderKey>,
                     dwellmire::BufferStdAllocator<std::pair<const RaderKey, ComplexTable>>>
      map;
};

template <int S>
void radix17_pass(const Complex64* x, Complex64* y, std::uint64_t b, std::uint64_t chunk, std::uint64_t chunks,
                  const Complex64* tw, const Complex64* post) {
  const std::uint64_t stride = chunks * b;
  const std::uint64_t base = chunk * b;
  Complex64 block[17];
  for (std::uint64_t i = 0; i < b; ++i) {
    radix17_gather_twiddle(x, stride, base, i, b, tw, block);
    S < 0 ? prime_codelet_n17_fwd(block) : prime_codelet_n17_inv(block);
    for (std::uint64_t k = 0; k < 17; ++k) y[i + k * b] = block[k];
  }
  if (post != nullptr) {
    for (std::uint64_t t = 0; t < 17 * b; ++t) {
      const Complex64 v = y[t], w = post[t];
      y[t] = {v.re * w.re - v.im * w.im, v.re * w.im + v.im * w.re};
    }
  }
}

}  // namespace

ComplexTable rader_prime_kernel_fwd(const RaderKey& key) {
  return TieredCache<KernelPolicy>::get(key, [&] { return build_kernel(key); });
}
ComplexTable rader_prime_kernel_inv(const RaderKey& key) {
  return TieredCache<KernelPolicy>::get(key, [&] { return build_kernel(key); });
}
HalfKernels rader_half_kernels_fwd(const RaderKey& key) {
  return TieredCache<HalfPolicy>::get(key, [&] { return build_half(key); });
}
HalfKernels rader_half_kernels_inv(const RaderKey& key) {
  return TieredCache<HalfPolicy>::get(key, [&] { return build_half(key); });
}

ComplexTable half_twiddles(std::uint64_t n) {
  return TieredCache<HalfTwiddlePolicy>::get(n, [n] {
    const double step = kPi / static_cast<double>(n);
    return ComplexTable::build(n, [&](Complex64* t) {
      for (std::uint64_t k = 0; k < n; ++k) {
        const double phi = static_cast<double>(k) * step;
        t[k] = {std::cos(phi), std::sin(phi)};
      }
    });
  });
}

std::optional<ComplexTable> rader_kernel_tls_get(const RaderKey& key) {
  ConvolutionKernels& c = thread_holder<ConvolutionKernels>();
  if (key.p < 4096) {
    if (c.slots.empty()) return std::nullopt;
    return c.slots[2 * key.p + (key.direction != 0 ? 1 : 0)];
  }
  auto it = c.map.find(key);
  if (it == c.map.end()) return std::nullopt;
  return it->second;
}

void rader_kernel_tls_put(const RaderKey& key, ComplexTable table) {
  ConvolutionKernels& c = thread_holder<ConvolutionKernels>();
  if (key.p < 4096) {
    if (c.slots.empty()) c.slots.resize(8192);
    c.slots[2 * key.p + (key.direction != 0 ? 1 : 0)] = std::move(table);
    return;
  }
  c.map.insert_or_assign(key, std::move(table));
}

void complex_pointwise_mul(std::span<Complex64> values, std::span<const Complex64> factors) {
  if (values.size() != factors.size()) {
    orlix::invariant_failure("pointwise operands must have matching complex lengths: LengthMismatch");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Complex64 a = values[i], b = factors[i];
    values[i] = {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
  }
}

void radix17_gather_twiddle(const Complex64* x, std::uint64_t stride, std::uint64_t base, std::uint64_t column,
                            std::uint64_t columns, const Complex64* tw, Complex64* block) {
  for (std::uint64_t k = 0; k < 17; ++k) block[k] = x[base + column + k * stride];
  if (column == 0) return;
  for (std::uint64_t k = 1; k < 17; ++k) {
    const Complex64 v = block[k], w = tw[(k - 1) * columns + column];
    block[k] = {v.re * w.re - v.im * w.im, v.re * w.im + v.im * w.re};
  }
}

void radix17_pass_fwd(const Complex64* x, std::uint64_t, Complex64* y, std::uint64_t b, std::uint64_t chunk,
                      std::uint64_t chunks, const Complex64* tw, const Complex64*, const Complex64* post) {
  radix17_pass<-1>(x, y, b, chunk, chunks, tw, post);
}

void radix17_pass_inv(const Complex64* x, std::uint64_t, Complex64* y, std::uint64_t b, std::uint64_t chunk,
                      std::uint64_t chunks, const Complex64* tw, const Complex64*, const Complex64* post) {
  radix17_pass<1>(x, y, b, chunk, chunks, tw, post);
}

}  // namespace ostrel
