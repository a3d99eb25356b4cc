// Shared helpers of the gemm kernel tests: bit comparison and seeded operands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace gemm_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline ::testing::AssertionResult bits_equal(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!same_bits(got[i], want[i])) {
      return ::testing::AssertionFailure() << "element " << i << ": got " << got[i] << " want " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Values in [-2, 2); with `zero_share` > 0 that share of them is exactly 0.0 (to exercise the zero skip).
inline std::vector<double> random_values(std::size_t n, std::uint64_t seed, double zero_share = 0.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-2.0, 2.0), z(0.0, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = z(rng) < zero_share ? 0.0 : d(rng);
  return v;
}

}  // namespace gemm_test
