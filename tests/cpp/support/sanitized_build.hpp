// Whether the test binary is built with a sanitizer (ORLIX_SANITIZE, scripts/sanitize.sh) or without
// optimisation, and the one result bit that depends on it.
//
// Which of two NaN operands an addition (or a fused multiply-add) returns is not fixed by the language: the
// processor returns the NaN of its first source operand, and the compiler may put either operand of a
// commutative operation first (typically the one it loads into a register, the other being read from memory).
// Tests that compare two paths bit for bit over sums of two NaNs pin the choice the ordinary build's code
// makes. Instrumented code is register-allocated differently, and unoptimised code loads every operand in
// source order, so one of the paths may take the other NaN; in such builds those results are compared as NaN,
// and every other bit is still compared exactly.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace orlix_test {

#if defined(ORLIX_SANITIZED_BUILD)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Whether the NaN of a sum of two NaNs may differ from the ordinary optimised build's choice.
#if defined(ORLIX_SANITIZED_BUILD) || !defined(__OPTIMIZE__)
inline constexpr bool kFreeNanChoice = true;
#else
inline constexpr bool kFreeNanChoice = false;
#endif

// The bits of a result that may be the sum of two NaNs: exact, except that in an instrumented or unoptimised
// build every NaN reads as one and the same quiet NaN.
inline std::uint64_t bits_up_to_nan_choice(double v) {
  if (kFreeNanChoice && std::isnan(v)) return std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  return std::bit_cast<std::uint64_t>(v);
}

inline std::vector<std::uint64_t> bits_up_to_nan_choice(const std::vector<double>& v) {
  std::vector<std::uint64_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = bits_up_to_nan_choice(v[i]);
  return out;
}

}  // namespace orlix_test
