// Twiddle tables of the power-of-two transforms, built once per length and direction and shared.
//
// TwiddleTable of n = 2^k: n - 1 values, the k radix-2 stages concatenated. The stage of half-span h holds
// w_(2h)^j, j < h, at indices h - 1 .. 2h - 2 (w_m = e^(-2 pi i/m) forward, e^(+2 pi i/m) inverse); its first
// entry is exactly (1, 0); the others are the cosine and sine of (sign 2 pi j)/(2h), one evaluation per factor.
//
// FourStepTwiddleMatrix of (n, N1, N2): N2 rows of N1 values, W[r*N1 + j] = w_n^(r*j), one cosine and sine each.
//
// SplitFactors of (m, low, high), m = low x high: the forward factors w_m^e, e = e_hi low + e_lo < m, of the
// column and row passes of a length split (the grid convolutions, the prime-power transforms), from low + 2 high
// values: w_m^e = w_m^(e_hi low) (1 + d) with d = w_m^(e_lo) - 1. Entries 0 .. low - 1 hold d for e_lo < low
// (small values, each part rounded once from long double: 1 - cos as 2 sin^2 of the half angle); entries
// low + 2 i and low + 2 i + 1 hold w_m^(i low) for i < high as a rounded value and the rounded remainder. The
// product w (1 + d) = w + (w_low + w d) adds the small terms first, so a factor is rounded about once, as if
// evaluated on its own, where the product of two rounded tables would carry up to three roundings.
#pragma once

#include <cstdint>

#include "fft/complex.hpp"
#include "fft/shared_array.hpp"

namespace ostrel {

using TwiddleTable = SharedArray<Complex64>;
using FourStepTwiddleMatrix = SharedArray<Complex64>;

TwiddleTable build_stockham_twiddles(std::uint64_t n, Direction dir);
TwiddleTable stockham_twiddles_fwd(std::uint64_t n);
TwiddleTable stockham_twiddles_inv(std::uint64_t n);
inline TwiddleTable stockham_twiddles(std::uint64_t n, Direction dir) {
  return dir == Direction::Forward ? stockham_twiddles_fwd(n) : stockham_twiddles_inv(n);
}

// Tables of up to this many values are kept for the life of the process; longer ones are given back under the
// FFT table budget (table_budget.hpp) when they have not been used for a while.
inline constexpr std::uint64_t kPinnedTwiddleLength = std::uint64_t{1} << 16;

// The table as (first entry, count). Up to kPinnedTwiddleLength values through the calling thread's pointer
// cache: after the thread's first use of a length no reference count is touched, and the pointer stays valid for
// the life of the process. A longer table is held by the view (`keep`): the pointer is valid while the view is.
struct TwiddleView {
  const Complex64* data;
  std::uint64_t len;
  TwiddleTable keep;
};
TwiddleView stockham_twiddle_view(std::uint64_t n, Direction dir);

template <class Action>
decltype(auto) with_stockham_twiddles_fwd(std::uint64_t n, Action&& action) {
  const TwiddleView v = stockham_twiddle_view(n, Direction::Forward);
  return action(v.data, v.len);
}
template <class Action>
decltype(auto) with_stockham_twiddles_inv(std::uint64_t n, Action&& action) {
  const TwiddleView v = stockham_twiddle_view(n, Direction::Inverse);
  return action(v.data, v.len);
}

FourStepTwiddleMatrix build_four_step_twiddles(std::uint64_t n, std::uint64_t n1, std::uint64_t n2, Direction dir);
// Keyed by (n, direction): a later request with another N1, N2 gets the table built first.
FourStepTwiddleMatrix four_step_twiddles_fwd(std::uint64_t n, std::uint64_t n1, std::uint64_t n2);
FourStepTwiddleMatrix four_step_twiddles_inv(std::uint64_t n, std::uint64_t n1, std::uint64_t n2);

using SplitFactors = SharedArray<Complex64>;

SplitFactors build_split_factors(std::uint64_t m, std::uint64_t low, std::uint64_t high);

// w_m^(e_hi low + e_lo) from the table of build_split_factors (e_lo < low).
inline Complex64 split_factor(const Complex64* f, std::uint64_t low, std::uint64_t e_hi, std::uint64_t e_lo) {
  const Complex64* w = f + low + 2 * e_hi;
  const Complex64 d = f[e_lo], high = w[0], rest = w[1];
  return {high.re + (rest.re + (high.re * d.re - high.im * d.im)),
          high.im + (rest.im + (high.re * d.im + high.im * d.re))};
}

}  // namespace ostrel
