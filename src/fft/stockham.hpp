// The Stockham engine: power-of-two transforms by passes of radix 2, 4, 8 and 16 that alternate between the
// caller's data buffer and a scratch buffer of the same length; input and output in natural order in the data
// buffer. The direction is the twiddle table's (a forward table gives the forward transform, an inverse table
// the unscaled inverse).
//
// Schedules (radix at half-span l). Fixed arms for log2 n = 5 .. 11 and 15 on every backend:
//   5: 8@1 4@8          6: 8@1 8@8           7: 8@1 8@8 2@64         8: 8@1 8@8 4@64       9: 8@1 8@8 8@64
//  10: 8@1 8@8 8@64 2@512   11: 8@1 8@8 8@64 4@512   15: 8@1 8@8 8@64 8@512 8@4096
// Other lengths, starting at l = 1 while l < n, with m = n/(2l):
//   scalar: 8 if l <= n/8, else 4 if l <= n/4, else 2;
//   vector: 16 if l <= n/16 and m = 8; else 8 if l <= n/8 and (m > 4, or m = 4 and the pass reads scratch);
//           else 4 if l <= n/4; else 2.
// After an odd number of passes the result is copied from scratch into data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fft/complex.hpp"
#include "fft/kernels.hpp"

namespace ostrel {

struct StockhamPass {
  int radix;
  std::uint64_t l;
  friend bool operator==(const StockhamPass&, const StockhamPass&) = default;
};

// The passes of n = 2^log2n on a scalar or vector backend; returns their count (at most 32).
std::size_t stockham_schedule(unsigned log2n, bool vector_backend, StockhamPass out[32]);

// The backend that the entry runs for n on this processor (the test override included): log2 n of 1 to 10, 12 or
// 15 with AVX2 and FMA takes the AVX2 backend; otherwise AVX-512 (F with DQ) takes the AVX-512 backend; otherwise
// AVX2 with FMA the AVX2 backend; otherwise the scalar one.
tavrel::Isa stockham_backend_for(std::uint64_t n) noexcept;

// The whole transform of n (a power of two) on one backend. scratch must hold at least n values (exactly n when
// the schedule ends with the copy) and the table n - 1 entries; violations are invariant failures before any
// pass that would overrun them. n < 2 touches nothing.
void stockham_transform(tavrel::Isa backend, Complex64* data, std::uint64_t n, Complex64* scratch,
                        std::uint64_t scratch_len, const Complex64* tw, std::uint64_t tw_len);

// The entry: stockham_transform on the backend chosen for n.
void stockham_pow2_dispatch(Complex64* data, std::uint64_t n, Complex64* scratch, std::uint64_t scratch_len,
                            const Complex64* tw, std::uint64_t tw_len);

// One pass (for tests and for callers that run their own schedule), with its slices checked against the table.
void stockham_pass(tavrel::Isa backend, int radix, const Complex64* src, std::uint64_t n, Complex64* dst,
                   std::uint64_t l, const Complex64* tw, std::uint64_t tw_len);

// The radix-2 stage of half-span l: dst[j m + k] = a + T[j] b, dst[j m + k + n/2] = a - T[j] b with
// a = src[2 j m + k], b = src[2 j m + m + k], m = n/(2l). The product is the scalar backend's (terms rounded
// separately, group 0 not multiplied) or, with `fused`, the vector backends' (fused multiply-add, every group
// multiplied). A composed pass equals its stages run one after another with the same product, bit for bit.
void stockham_radix2_stage(const Complex64* src, std::uint64_t n, Complex64* dst, std::uint64_t l,
                           const Complex64* tw, bool fused);

}  // namespace ostrel
