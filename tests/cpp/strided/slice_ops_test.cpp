// The zuna slice operations: length checks with their texts, path choice by the CPU-feature override, and the
// results that differ between paths exactly as the lane counts say.
#include "strided/slice.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/failure.hpp"
#include "failure_capture.hpp"
#include "platform/cpu.hpp"

namespace {

using orlix::platform::CpuFeatures;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string eq_text(const char* msg, int left, int right) {
  return std::string("assertion `left == right` failed: ") + msg + "\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}

TEST(SliceOps, LengthChecksComeFirstAndWriteNothing) {
  std::vector<double> a3(3, 1.0), b4(4, 2.0), o4(4, 9.0), o3(3, 9.0);
  using Bin = void (*)(std::span<const double>, std::span<const double>, std::span<double>);
  const std::pair<const char*, Bin> ops[] = {
      {"add", zuna::add_slice}, {"sub", zuna::sub_slice}, {"mul", zuna::mul_slice}, {"div", zuna::div_slice}};
  for (auto [name, fn] : ops) {
    const std::string op = std::string(name) + "_slice: ";
    EXPECT_EQ(failure_text([&] { fn(a3, b4, o4); }), eq_text((op + "a.len() != b.len()").c_str(), 3, 4));
    EXPECT_EQ(failure_text([&] { fn(a3, a3, o4); }), eq_text((op + "output length mismatch").c_str(), 3, 4));
    EXPECT_EQ(o4, std::vector<double>(4, 9.0));
  }
  EXPECT_EQ(failure_text([&] { zuna::axpy_slice(2.0, a3, o4); }), eq_text("axpy_slice: x.len() != out.len()", 3, 4));
  EXPECT_EQ(failure_text([&] { (void)zuna::dot_slice(a3, b4); }), eq_text("dot_slice: a.len() != b.len()", 3, 4));
  zuna::add_slice(a3, a3, o3);
  EXPECT_EQ(o3, std::vector<double>(3, 2.0));
}

// Every path the machine can run, forced through the feature override, with its lane count.
std::vector<std::pair<CpuFeatures, int>> paths() {
  const auto det = orlix::platform::detected_cpu_features();
  std::vector<std::pair<CpuFeatures, int>> out = {{CpuFeatures::baseline(), 2}};
  if (det.avx2 && det.fma) out.push_back({CpuFeatures::avx2_fma(), 4});
  if (det.avx512f && det.avx512dq) out.push_back({CpuFeatures::avx512(), 8});
  return out;
}

TEST(SliceOps, ResultsPerPath) {
  for (auto [features, lanes] : paths()) {
    orlix::platform::ScopedCpuFeatures force(features);
    SCOPED_TRACE(lanes);
    EXPECT_EQ(zuna::sum_slice(std::vector<double>{1e16, 1, -1e16, 1}), lanes == 8 ? 1.0 : 2.0);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(zuna::sum_slice(std::vector<double>{-0.0})), 0u);
    EXPECT_EQ(zuna::sum_slice({}), 0.0);
    EXPECT_EQ(zuna::dot_slice({}, {}), 0.0);
    EXPECT_EQ(zuna::max_slice({}), -kInf);
    EXPECT_EQ(zuna::min_slice({}), kInf);
    EXPECT_EQ(zuna::max_slice(std::vector<double>{kNaN}), -kInf);
    EXPECT_EQ(zuna::max_slice(std::vector<double>{1, kNaN, 3}), 3.0);
    EXPECT_EQ(zuna::min_slice(std::vector<double>{1, kNaN, -3}), -3.0);
    EXPECT_EQ(zuna::max_slice(std::vector<double>{5, 0, kNaN, 0, 1, 0}), lanes == 2 ? 1.0 : 5.0);
    EXPECT_EQ(zuna::min_slice(std::vector<double>{-5, 0, kNaN, 0, -1, 0}), lanes == 2 ? -1.0 : -5.0);

    // axpy with 9 elements: the whole-vector part is fused, the rest rounds the product first.
    const double e = std::ldexp(1.0, -30);
    std::vector<double> x(9, 1.0 + e), y(9, -(1.0 + 2 * e));
    zuna::axpy_slice(1.0 + e, x, y);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(y[i], i < 9 - 9 % lanes ? std::ldexp(1.0, -60) : 0.0) << i;

    std::vector<double> a = {1, -1, 0, 6}, b = {0, 0, 0, 4}, out(4);
    zuna::div_slice(a, b, out);
    EXPECT_EQ(out[0], kInf);
    EXPECT_EQ(out[1], -kInf);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], 1.5);
  }
}

}  // namespace
