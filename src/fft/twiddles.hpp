// Twiddle tables of the power-of-two transforms, built once per length and direction and shared.
//
// TwiddleTable of n = 2^k: n - 1 values, the k radix-2 stages concatenated. The stage of half-span h holds
// w_(2h)^j, j < h, at indices h - 1 .. 2h - 2 (w_m = e^(-2 pi i/m) forward, e^(+2 pi i/m) inverse); its first
// entry is exactly (1, 0); the others are the cosine and sine of (sign 2 pi j)/(2h), one evaluation per factor.
//
// FourStepTwiddleMatrix of (n, N1, N2): N2 rows of N1 values, W[r*N1 + j] = w_n^(r*j), one cosine and sine each.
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

// The table as (first entry, count) through the calling thread's pointer cache: after the thread's first use
// of a length no reference count is touched. The pointer stays valid for the life of the process.
struct TwiddleView {
  const Complex64* data;
  std::uint64_t len;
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

}  // namespace ostrel
