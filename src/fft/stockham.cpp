#include "fft/stockham.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "base/failure.hpp"
#include "platform/cpu.hpp"

namespace ostrel {
namespace {

void check_slices(std::uint64_t end, std::uint64_t tw_len) {
  if (end > tw_len) {
    orlix::invariant_failure("range end index " + std::to_string(end) + " out of range for slice of length " +
                             std::to_string(tw_len));
  }
}

bool fixed_arm(unsigned log2n, std::size_t& count, StockhamPass out[32]) {
  auto set = [&](std::initializer_list<StockhamPass> passes) {
    count = 0;
    for (const StockhamPass& p : passes) out[count++] = p;
    return true;
  };
  switch (log2n) {
    case 5:
      return set({{8, 1}, {4, 8}});
    case 6:
      return set({{8, 1}, {8, 8}});
    case 7:
      return set({{8, 1}, {8, 8}, {2, 64}});
    case 8:
      return set({{8, 1}, {8, 8}, {4, 64}});
    case 9:
      return set({{8, 1}, {8, 8}, {8, 64}});
    case 10:
      return set({{8, 1}, {8, 8}, {8, 64}, {2, 512}});
    case 11:
      return set({{8, 1}, {8, 8}, {8, 64}, {4, 512}});
    case 15:
      return set({{8, 1}, {8, 8}, {8, 64}, {8, 512}, {8, 4096}});
    default:
      return false;
  }
}

}  // namespace

std::size_t stockham_schedule(unsigned log2n, bool vector_backend, StockhamPass out[32]) {
  std::size_t count = 0;
  if (log2n == 0) return 0;
  if (fixed_arm(log2n, count, out)) return count;
  const std::uint64_t n = std::uint64_t{1} << log2n;
  std::uint64_t l = 1;
  while (l < n) {
    const std::uint64_t m = n / (2 * l);
    int r = 2;
    if (!vector_backend) {
      r = l <= n / 8 ? 8 : l <= n / 4 ? 4 : 2;
    } else {
      const bool reads_scratch = count % 2 == 1;
      if (l <= n / 16 && m == 8) {
        r = 16;
      } else if (l <= n / 8 && (m > 4 || (m == 4 && reads_scratch))) {
        r = 8;
      } else if (l <= n / 4) {
        r = 4;
      }
    }
    out[count++] = {r, l};
    l *= static_cast<std::uint64_t>(r);
  }
  return count;
}

tavrel::Isa stockham_backend_for(std::uint64_t n) noexcept {
  const tavrel::Isa isa = tavrel::isa();
  if (isa == tavrel::Isa::Baseline) return tavrel::Isa::Baseline;
  const unsigned k = static_cast<unsigned>(std::countr_zero(n));
  const bool avx_length = (k >= 1 && k <= 10) || k == 12 || k == 15;
  if (avx_length) return tavrel::Isa::Avx2;
  return isa;
}

void stockham_pass(tavrel::Isa backend, int radix, const Complex64* src, std::uint64_t n, Complex64* dst,
                   std::uint64_t l, const Complex64* tw, std::uint64_t tw_len) {
  if (l == 0) orlix::invariant_failure("attempt to divide by zero");
  if (n < static_cast<std::uint64_t>(radix) * l) return;
  check_slices(static_cast<std::uint64_t>(radix) * l - 1, tw_len);
  kFftKernels[backend].stockham_pass(radix, src, n, dst, l, tw);
}

void stockham_transform(tavrel::Isa backend, Complex64* data, std::uint64_t n, Complex64* scratch,
                        std::uint64_t scratch_len, const Complex64* tw, std::uint64_t tw_len) {
  if (n < 2) return;
  if (scratch_len < n) {
    orlix::invariant_failure("range end index " + std::to_string(n) + " out of range for slice of length " +
                             std::to_string(scratch_len));
  }
  StockhamPass passes[32];
  const std::size_t count =
      stockham_schedule(static_cast<unsigned>(std::countr_zero(n)), backend != tavrel::Isa::Baseline, passes);
  const FftIsaKernels& k = kFftKernels[backend];
  Complex64* src = data;
  Complex64* dst = scratch;
  for (std::size_t i = 0; i < count; ++i) {
    check_slices(static_cast<std::uint64_t>(passes[i].radix) * passes[i].l - 1, tw_len);
    k.stockham_pass(passes[i].radix, src, n, dst, passes[i].l, tw);
    std::swap(src, dst);
  }
  if (count % 2 == 1) {
    if (scratch_len != n) {
      orlix::equality_failure("source slice length does not match destination slice length", std::to_string(n),
                              std::to_string(scratch_len));
    }
    std::memcpy(static_cast<void*>(data), scratch, n * sizeof(Complex64));
  }
}

void stockham_pow2_dispatch(Complex64* data, std::uint64_t n, Complex64* scratch, std::uint64_t scratch_len,
                            const Complex64* tw, std::uint64_t tw_len) {
  if (n < 2) return;
  stockham_transform(stockham_backend_for(n), data, n, scratch, scratch_len, tw, tw_len);
}

void stockham_radix2_stage(const Complex64* src, std::uint64_t n, Complex64* dst, std::uint64_t l,
                           const Complex64* tw, bool fused) {
  const std::uint64_t m = n / (2 * l);
  for (std::uint64_t j = 0; j < l; ++j) {
    const Complex64 w = tw[l - 1 + j];
    for (std::uint64_t k = 0; k < m; ++k) {
      const Complex64 a = src[2 * j * m + k];
      const Complex64 b = src[2 * j * m + m + k];
      Complex64 t;
      if (fused) {
        t = {std::fma(w.re, b.re, -(w.im * b.im)), std::fma(w.re, b.im, w.im * b.re)};
      } else if (j == 0) {
        t = b;
      } else {
        t = {w.re * b.re - w.im * b.im, w.re * b.im + w.im * b.re};
      }
      dst[j * m + k] = {a.re + t.re, a.im + t.im};
      dst[j * m + k + n / 2] = {a.re - t.re, a.im - t.im};
    }
  }
}

}  // namespace ostrel
