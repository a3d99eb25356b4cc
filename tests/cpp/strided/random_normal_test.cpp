// Standard-normal sampler: table entries, generator steps, a pinned fixed-seed sequence and the distribution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/failure.hpp"
#include "strided/kernels/random/normal.hpp"

namespace {

using namespace zuna;

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, 8);
  return b;
}

TEST(ZigguratTables, LiteralEntriesAndTheRecurrence) {
  const ZigguratTables& t = ziggurat_tables();
  EXPECT_EQ(t.k[0], 1991057938u);
  EXPECT_EQ(t.k[1], 0u);
  EXPECT_EQ(t.w[0], 1.729040521542798e-9);
  EXPECT_EQ(t.w[127], 1.6030947938091123e-9);
  EXPECT_EQ(t.f[0], 1.0);
  EXPECT_EQ(t.f[127], 0.002669629083880923);
  // The loop, spelled out again: d' = sqrt(-2 ln(exp((d * -0.5) * d) + V / d)), from d = R downwards.
  const double R = 3.442619855899, V = 0.00991256303526217;
  double d = R;
  for (int i = 126; i >= 1; --i) {
    const double dn = std::sqrt(-2.0 * std::log(std::exp((d * -0.5) * d) + V / d));
    EXPECT_EQ(t.k[i + 1], static_cast<std::uint64_t>((dn / d) * 2147483648.0)) << i;
    EXPECT_EQ(bits(t.f[i]), bits(std::exp((dn * -0.5) * dn))) << i;
    EXPECT_EQ(bits(t.w[i]), bits(dn * 0x1.0p-31)) << i;
    d = dn;
  }
  EXPECT_EQ(t.k[127], 2010539237u);
  EXPECT_EQ(t.k[2], 1611602771u);
}

TEST(XorShift, OneStepByHand) {
  XorShift64Star r{1};
  std::uint64_t s = 1;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  EXPECT_EQ(r.next(), s * 0x2545F4914F6CDD1DULL);
  EXPECT_EQ(r.state, s);
}

TEST(StandardNormal, FixedSeedSequenceAndState) {
  // First draw from seed 42 checked by hand: a fast-path acceptance is h * w[h & 127].
  XorShift64Star g{42};
  const std::int32_t h = g.next_i32();
  const std::uint32_t i = static_cast<std::uint32_t>(h) & 127u;
  const std::uint32_t a = h < 0 ? 0u - static_cast<std::uint32_t>(h) : static_cast<std::uint32_t>(h);
  ASSERT_LT(a, ziggurat_tables().k[i]);
  XorShift64Star r{42};
  EXPECT_EQ(sample_standard_normal(r), static_cast<double>(h) * ziggurat_tables().w[i]);
  EXPECT_EQ(r.state, g.state);
  // The rest of the stream, pinned: a change in any path (fast, wedge, tail) or the generator shows here.
  const std::uint64_t pinned[] = {0xbfd370bf2cf5fdf2ULL, 0xbff1c1b31584c4cfULL, 0x3ff2ad7ad9284184ULL,
                                  0xbf93d5383241ef42ULL, 0x3faf4003114265a3ULL, 0xbfc7397aa1d3672cULL,
                                  0x3ff665cb6fb5f66cULL};
  for (std::uint64_t want : pinned) EXPECT_EQ(bits(sample_standard_normal(r)), want);
  EXPECT_EQ(r.state, 0x9abacf04605f395bULL);
}

TEST(StandardNormal, StateZeroIsRefused) {
  XorShift64Star r{0};
  try {
    (void)sample_standard_normal(r);
    FAIL() << "a zero state must not produce samples";
  } catch (const orlix::InvariantFailure& f) {
    EXPECT_EQ(f.message(), "xorshift64* state must be non-zero");
  }
  EXPECT_EQ(r.state, 0u);
}

TEST(StandardNormal, MillionDrawsFollowTheNormalDistribution) {
  constexpr std::size_t n = 1'000'000;
  std::vector<double> x(n);
  XorShift64Star r{0x9E3779B97F4A7C15ULL};
  double sum = 0, tail_max = 0;
  for (auto& v : x) {
    v = sample_standard_normal(r);
    sum += v;
    tail_max = std::max(tail_max, std::fabs(v));
  }
  const double mean = sum / n;
  double var = 0;
  for (double v : x) var += (v - mean) * (v - mean);
  var /= n - 1;
  EXPECT_LT(std::fabs(mean), 0.005);
  EXPECT_LT(std::fabs(var - 1.0), 0.01);
  EXPECT_GT(tail_max, 3.442619855899);  // a million draws reach the tail beyond R
  std::sort(x.begin(), x.end());
  double d = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double cdf = 0.5 * std::erfc(-x[i] / std::sqrt(2.0));
    d = std::max({d, std::fabs(cdf - static_cast<double>(i) / n), std::fabs(static_cast<double>(i + 1) / n - cdf)});
  }
  // Kolmogorov-Smirnov at the 1% level: 1.63 / sqrt(n).
  EXPECT_LT(d, 1.63 / std::sqrt(static_cast<double>(n)));
}

}  // namespace
