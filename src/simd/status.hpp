// Status byte of the vector kernels and the length checks that produce it.
//
// Every kernel that can refuse its operands reports a one-byte status; callers test for `Ok` and treat any
// other value as "compute it yourself with the plain loop". The numeric values are part of the contract
// (they travel through the slice kernels unchanged), so the enumerators carry explicit values.
#pragma once

#include <cstdint>

namespace tavrel {

enum class SimdStatus : std::uint8_t {
  LengthMismatch = 0,
  OutputTooShort = 2,
  Ok = 6,
};

// Ok when the two lengths are equal, else LengthMismatch.
constexpr SimdStatus check_len_eq(std::uint64_t a, std::uint64_t b) noexcept {
  return a == b ? SimdStatus::Ok : SimdStatus::LengthMismatch;
}

// Ok when `available` is at least `required`, else OutputTooShort.
constexpr SimdStatus check_len_at_least(std::uint64_t required, std::uint64_t available) noexcept {
  return available >= required ? SimdStatus::Ok : SimdStatus::OutputTooShort;
}

// Lengths of the A, B and C buffers of an (m x k) by (k x n) product: Ok when m*k <= a_len, k*n <= b_len and
// m*n <= c_len; LengthMismatch when a bound fails or one of the three products overflows 64 bits.
constexpr SimdStatus check_gemm_lens(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t c_len,
                                     std::uint64_t m, std::uint64_t n, std::uint64_t k) noexcept {
  std::uint64_t mk = 0, kn = 0, mn = 0;
  if (__builtin_mul_overflow(m, k, &mk) || __builtin_mul_overflow(k, n, &kn) ||
      __builtin_mul_overflow(m, n, &mn)) {
    return SimdStatus::LengthMismatch;
  }
  if (mk > a_len || kn > b_len || mn > c_len) return SimdStatus::LengthMismatch;
  return SimdStatus::Ok;
}

}  // namespace tavrel
