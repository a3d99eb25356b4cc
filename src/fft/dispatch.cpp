#include "fft/dispatch.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "fft/codelets.hpp"
#include "fft/four_step.hpp"
#include "fft/good_thomas.hpp"
#include "fft/rader.hpp"
#include "fft/radix_composite.hpp"
#include "fft/kernels.hpp"
#include "fft/prime_power.hpp"
#include "fft/scratch.hpp"
#include "fft/stockham.hpp"
#include "fft/twiddles.hpp"

namespace ostrel {
namespace {

constexpr std::array<std::uint64_t, 85> kCodeletLengths = {
    2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,
    24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,
    46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 58,  60,  62,  63,  64,  72,  81,  96,  99,  108, 112,
    120, 121, 126, 128, 144, 154, 168, 180, 189, 222, 242, 246, 259, 275, 280, 296, 363, 400, 484};
constexpr std::array<std::uint64_t, 25> kLargeCodeletLengths = {72,  81,  96,  99,  108, 112, 120, 121, 126,
                                                                128, 144, 154, 168, 180, 189, 222, 242, 246,
                                                                259, 275, 280, 296, 363, 400, 484};

void dft2(Complex64* x) {
  const Complex64 a = x[0], b = x[1];
  x[0] = {a.re + b.re, a.im + b.im};
  x[1] = {a.re - b.re, a.im - b.im};
}

// ---- static radix lists --------------------------------------------------------------------------------------

constexpr std::array<std::uint64_t, 172> kRadixKeys = {
    2,   3,   4,   6,   8,   9,   12,  16,  18,  24,  27,  32,  36,  48,  50,  52,  54,  55,  56,  60,  63,  64,
    66,  70,  72,  75,  77,  78,  80,  81,  84,  88,  90,  91,  96,  98,  99,  100, 104, 105, 108, 110, 112, 115,
    117, 119, 120, 125, 126, 128, 130, 132, 135, 140, 144, 147, 150, 153, 154, 156, 160, 162, 165, 168, 169, 175,
    176, 180, 182, 189, 192, 195, 196, 198, 200, 204, 207, 208, 210, 216, 220, 224, 225, 231, 234, 238, 240, 242,
    243, 245, 250, 252, 253, 255, 256, 260, 264, 270, 272, 273, 275, 276, 280, 286, 288, 294, 297, 300, 308, 312,
    315, 320, 324, 325, 330, 336, 338, 340, 343, 345, 350, 351, 352, 357, 360, 363, 364, 368, 375, 378, 384, 385,
    390, 392, 396, 400, 405, 408, 414, 416, 420, 425, 429, 432, 440, 441, 448, 450, 455, 459, 462, 468, 476, 480,
    483, 484, 486, 490, 495, 500, 504, 510, 512, 576, 648, 720, 768, 864, 960, 972, 1008, 1024};

struct RadixTable {
  std::array<std::uint64_t, 172 * 12> radices{};
  std::array<std::uint16_t, 173> offsets{};
};

constexpr RadixTable build_radix_table() {
  RadixTable t{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kRadixKeys.size(); ++i) {
    t.offsets[i] = static_cast<std::uint16_t>(pos);
    std::uint64_t m = kRadixKeys[i];
    int e = 0;
    while (m % 2 == 0) {
      m /= 2;
      ++e;
    }
    for (int k = 0; k < e / 2; ++k) t.radices[pos++] = 4;
    if (e % 2 == 1) t.radices[pos++] = 2;
    for (std::uint64_t p = 3; p <= m; p += 2) {
      while (m % p == 0) {
        t.radices[pos++] = p;
        m /= p;
      }
    }
  }
  t.offsets[kRadixKeys.size()] = static_cast<std::uint16_t>(pos);
  return t;
}
constexpr RadixTable kRadixTable = build_radix_table();
constexpr std::uint64_t kRadices200[] = {4, 5, 5, 2};

struct FixedSplit {
  std::uint64_t n, n1, n2;
};
constexpr FixedSplit kFixedSplits[] = {
    {6, 2, 3},    {10, 2, 5},   {12, 3, 4},   {14, 2, 7},   {15, 3, 5},   {18, 2, 9},   {20, 4, 5},   {21, 3, 7},
    {22, 2, 11},  {24, 3, 8},   {26, 2, 13},  {28, 4, 7},   {30, 5, 6},   {33, 3, 11},  {34, 2, 17},  {35, 5, 7},
    {36, 4, 9},   {38, 2, 19},  {39, 3, 13},  {40, 5, 8},   {42, 6, 7},   {44, 4, 11},  {45, 5, 9},   {46, 2, 23},
    {48, 3, 16},  {50, 2, 25},  {51, 3, 17},  {52, 4, 13},  {54, 2, 27},  {55, 5, 11},  {56, 7, 8},   {57, 3, 19},
    {58, 2, 29},  {60, 3, 20},  {62, 2, 31},  {63, 7, 9},   {70, 7, 10},  {80, 5, 16},  {90, 9, 10},  {100, 4, 25},
    {150, 6, 25}, {200, 8, 25}, {511, 73, 7}};

template <Direction D>
void dispatch(Complex64* data, std::uint64_t n) {
  constexpr bool kFwd = D == Direction::Forward;
  if (n < 2) return;
  if (std::has_single_bit(n) && n >= 16) {
    const unsigned k = static_cast<unsigned>(std::countr_zero(n));
    if (k == 4) {
      kFwd ? dft_leaf_n16_fwd(data) : dft_leaf_n16_inv(data);
    } else if (k == 5) {
      kFwd ? dft_leaf_n32_fwd(data) : dft_leaf_n32_inv(data);
    } else if (k == 6) {
      kFwd ? dft_n64_split_fwd(data) : dft_n64_split_inv(data);
    } else if (k >= 12 && k % 2 == 0) {
      kFwd ? four_step_entry_fwd(data, n) : four_step_entry_inv(data, n);
    } else {
      const TwiddleView tw = stockham_twiddle_view(n, D);
      fft_scratch_pool(0).borrow(n, [&](Complex64* scratch, std::size_t len) {
        stockham_pow2_dispatch(data, n, scratch, len, tw.data, tw.len);
      });
    }
    return;
  }
  if (const std::optional<CodeletPair> c = codelet_for_length(n)) {
    (kFwd ? c->fwd : c->inv)(data);
    return;
  }
  if (n == 200) {  // its own order, not the table's 4, 2, 5, 5
    radix_composite(data, n, kRadices200, D);
    return;
  }
  if (const std::optional<std::span<const std::uint64_t>> list = static_radix_list(n)) {
    radix_composite(data, n, *list, D);
    return;
  }
  if (const std::optional<RadixList> list = radix_factors(n)) {
    radix_composite(data, n, std::span<const std::uint64_t>(list->data(), list->size()), D);
    return;
  }
  std::optional<GoodThomasSplit> split = fixed_good_thomas_split(n);
  if (!split && n > 64) split = good_thomas_split(n);
  if (split) {
    good_thomas_driver(data, n, split->n1, split->n2, D);
    return;
  }
  const bool prime = (n <= 64 || n == 10007) ? is_small_prime(n) : is_prime_cached(n);
  if (prime) {
    kFwd ? static_rader_fwd(data, n) : static_rader_inv(data, n);
    return;
  }
  // Prime powers of 19 and of the primes from 29 on: no codelet, radix list, coprime split or prime route serves
  // them (prime_power.hpp).
  prime_power_transform(data, n, D);
}

}  // namespace

std::span<const std::uint64_t> codelet_lengths() { return kCodeletLengths; }

bool has_codelet(std::uint64_t n) noexcept {
  return std::binary_search(kCodeletLengths.begin(), kCodeletLengths.end(), n);
}

bool is_large_codelet_size(std::uint64_t n) noexcept {
  return std::binary_search(kLargeCodeletLengths.begin(), kLargeCodeletLengths.end(), n);
}

std::optional<CodeletPair> codelet_for_length(std::uint64_t n) noexcept {
  if (!has_codelet(n)) return std::nullopt;
  switch (n) {
    case 2:
      return CodeletPair{&dft2, &dft2};
    case 64:
      return CodeletPair{&dft_n64_split_fwd, &dft_n64_split_inv};
#define SERVE(N, fam) \
  case N:             \
    return CodeletPair{&fam##_n##N##_fwd, &fam##_n##N##_inv};
#include "fft/served_lengths.def"
#undef SERVE
    default:
      return std::nullopt;
  }
}

bool codelet_dispatch_fwd(Complex64* data, std::uint64_t n) {
  const std::optional<CodeletPair> c = codelet_for_length(n);
  if (!c) return false;
  c->fwd(data);
  return true;
}

bool codelet_dispatch_inv_scaled(Complex64* data, std::uint64_t n) {
  const std::optional<CodeletPair> c = codelet_for_length(n);
  if (!c) return false;
  c->inv(data);
  scale_by_inverse_length(data, n, n);
  return true;
}

std::optional<std::span<const std::uint64_t>> static_radix_list(std::uint64_t n) noexcept {
  const auto it = std::lower_bound(kRadixKeys.begin(), kRadixKeys.end(), n);
  if (it == kRadixKeys.end() || *it != n) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(it - kRadixKeys.begin());
  return std::span<const std::uint64_t>(kRadixTable.radices.data() + kRadixTable.offsets[i],
                                        kRadixTable.offsets[i + 1] - kRadixTable.offsets[i]);
}

std::optional<GoodThomasSplit> fixed_good_thomas_split(std::uint64_t n) noexcept {
  for (const FixedSplit& s : kFixedSplits)
    if (s.n == n) return GoodThomasSplit{s.n1, s.n2};
  return std::nullopt;
}

void scale_complex_by_real(Complex64* data, std::uint64_t n, double s) {
  if (n != 0) kFftKernels.current().scale(data, n, s);
}

void scale_by_inverse_length(Complex64* data, std::uint64_t count, std::uint64_t n) {
  if (count == 0) return;
  scale_complex_by_real(data, count, 1.0 / static_cast<double>(n));
}

void scale_complex_product(Complex64* data, std::uint64_t n, double s) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const Complex64 v = data[i];
    data[i] = {v.re * s - v.im * 0.0, v.re * 0.0 + v.im * s};
  }
}

void subfft_dispatch_fwd(Complex64* data, std::uint64_t n) { dispatch<Direction::Forward>(data, n); }
void subfft_dispatch_inv(Complex64* data, std::uint64_t n) { dispatch<Direction::Inverse>(data, n); }

}  // namespace ostrel
