// Shared helpers of the matrix-product tests: bit comparison, seeded operands and the instruction-set paths
// that a test forces in turn.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/cpu.hpp"
#include "simd/isa.hpp"

namespace matrix_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

inline ::testing::AssertionResult bits_equal(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same_bits(got[i], want[i]))
      return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
  return ::testing::AssertionSuccess();
}

// Values in [-1.5, 1.5); with `zeros` > 0 that share of them is exactly 0.0 (to exercise the zero skip).
inline std::vector<double> randv(std::size_t n, std::uint64_t seed, double zeros = 0.0) {
  std::mt19937_64 r(seed);
  std::uniform_real_distribution<double> d(-1.5, 1.5), z(0, 1);
  std::vector<double> v(n);
  for (auto& x : v) x = z(r) < zeros ? 0.0 : d(r);
  return v;
}

struct Forced {
  const char* name;
  orlix::platform::CpuFeatures features;
  int lanes;
};

// Every path this machine can run: baseline always, then AVX2 and AVX-512 where present.
inline std::vector<Forced> paths() {
  std::vector<Forced> out;
  for (tavrel::Isa i : tavrel::runnable_isas())
    out.push_back({tavrel::isa_name(i), tavrel::features_of(i), static_cast<int>(tavrel::isa_lanes(i))});
  return out;
}

}  // namespace matrix_test
