// The plan-less sub-transform dispatch: transforms n contiguous values in place, choosing the algorithm from n
// alone on every call. The drivers of other lengths (prime-factor, mixed-radix, Rader, Bluestein) run their inner
// transforms through it, and it is re-entered on the same thread (nested calls take the next scratch slots).
//
// Forward, the first step that applies: n < 2 nothing; a power of two from 16: the 16- and 32-point leaves, the
// 64-point split transform, 128 .. 1024 on the Stockham engine with the thread's cached table, 2^k for even
// k >= 12 by the four-step transform, the other powers on the Stockham engine with n values of pool-0 scratch;
// any length of the codelet table: its codelet; otherwise the mixed-radix, prime-factor or Rader routes of the
// length (the general-length transform until those routes exist). The inverse takes the same steps with the
// inverse members. Neither scales.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fft/complex.hpp"
#include "fft/factors.hpp"

namespace ostrel {

void subfft_dispatch_fwd(Complex64* data, std::uint64_t n);
void subfft_dispatch_inv(Complex64* data, std::uint64_t n);
inline void subfft_dispatch(Complex64* data, std::uint64_t n, Direction dir) {
  dir == Direction::Forward ? subfft_dispatch_fwd(data, n) : subfft_dispatch_inv(data, n);
}

// The 85 lengths of the codelet table: 2 .. 56, 58, 60, 62, 63, 64 and the 25 large sizes 72 .. 484.
std::span<const std::uint64_t> codelet_lengths();
bool has_codelet(std::uint64_t n) noexcept;
bool is_large_codelet_size(std::uint64_t n) noexcept;
// The codelet pair of a table length (length 2 and 64 included); none for other n.
struct CodeletPair {
  CodeletFn fwd;
  CodeletFn inv;
};
std::optional<CodeletPair> codelet_for_length(std::uint64_t n) noexcept;

// True and the codelet run when n is in the table; false and the data untouched otherwise.
bool codelet_dispatch_fwd(Complex64* data, std::uint64_t n);
// The inverse codelet followed by the factor 1/n (as scale_by_inverse_length).
bool codelet_dispatch_inv_scaled(Complex64* data, std::uint64_t n);

// Constant radix lists of lengths 2 .. 1024 (the rule: floor(e/2) radices 4, a 2 when e is odd, then the odd
// prime factors ascending, for n = 2^e m); none for other lengths.
std::optional<std::span<const std::uint64_t>> static_radix_list(std::uint64_t n) noexcept;
// The 43 constant coprime splits (n1 first); none for other lengths.
std::optional<GoodThomasSplit> fixed_good_thomas_split(std::uint64_t n) noexcept;

// Both parts of the first `count` values times 1.0 / n (count 0 does nothing); the same bits on every path.
void scale_by_inverse_length(Complex64* data, std::uint64_t count, std::uint64_t n);
// Both parts of n values times s.
void scale_complex_by_real(Complex64* data, std::uint64_t n, double s);
// Every value times (s, 0) by the full complex product (re s - im 0, re 0 + im s).
void scale_complex_product(Complex64* data, std::uint64_t n, double s);

}  // namespace ostrel
