// The random constructors' seeding rule under an injected clock, their documented streams, the per-process
// count that keeps consecutive calls apart, and the Bernoulli p = 1 rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "failure_capture.hpp"
#include "nn/random.hpp"
#include "platform/clock.hpp"
#include "strided/kernels/random/normal.hpp"
#include "tensor_values.hpp"

namespace {

using orlix_nn::SeedSource;
using u64 = std::uint64_t;

constexpr std::int64_t kTicks = orlix::platform::kTicksAt1970 + 17'000'000'000'123'456;  // some day after 1970
std::int64_t fixed_clock() noexcept { return kTicks; }
std::int64_t before_1970() noexcept { return orlix::platform::kTicksAt1970 - 1; }

// Every test starts from a fresh count with a fixed clock and leaves the wall clock behind.
class RandomSeeding : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedSource::process().set_clock(&fixed_clock);
    SeedSource::process().reset_count();
  }
  void TearDown() override {
    SeedSource::process().set_clock(nullptr);
    SeedSource::process().reset_count();
  }
};

constexpr u64 kNs = static_cast<u64>(kTicks - orlix::platform::kTicksAt1970) * 100;

TEST_F(RandomSeeding, TheFirstCallOfAProcessTakesTheDocumentedSeeds) {
  SeedSource& s = SeedSource::process();
  const SeedSource::Draw d = s.next();
  EXPECT_FALSE(d.before_1970);
  EXPECT_EQ(d.ns, kNs);
  EXPECT_EQ(d.call, 0u);
  EXPECT_EQ(orlix_nn::rand_seed(d), kNs ^ 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(orlix_nn::randn_seed(d), kNs ^ 0x2D358B72A4C96E1DULL);
  EXPECT_EQ(orlix_nn::randint_state(d), (kNs ^ 0x6C62272E07BB0142ULL) + 0x6C62272E07BB0142ULL);
  EXPECT_EQ(orlix_nn::bernoulli_state(d), (kNs ^ 0xDEADBEEFCAFE1234ULL) + 0xDEADBEEFCAFE1234ULL);

  s.set_clock(&before_1970);
  s.reset_count();
  const SeedSource::Draw old = s.next();
  EXPECT_TRUE(old.before_1970);
  EXPECT_EQ(orlix_nn::rand_seed(old), 54321u);
  EXPECT_EQ(orlix_nn::randn_seed(old), 12345u);
  EXPECT_EQ(orlix_nn::randint_state(old), 0x6C62272E07BC87D9ULL);
  EXPECT_EQ(orlix_nn::bernoulli_state(old), 0xDEADBEEFCAFF4205ULL);
}

TEST_F(RandomSeeding, ConsecutiveCallsWithinOneClockTickNeverShareASeed) {
  SeedSource& s = SeedSource::process();
  std::vector<u64> seeds;
  for (int i = 0; i < 64; ++i) seeds.push_back(orlix_nn::rand_seed(s.next()));
  for (std::size_t i = 0; i < seeds.size(); ++i)
    for (std::size_t j = i + 1; j < seeds.size(); ++j) ASSERT_NE(seeds[i], seeds[j]) << i << " " << j;
  // So two uniform tensors drawn back to back differ.
  const auto a = orlix_test::values(orlix_nn::uniform_values(std::vector<u64>{4}, orlix_nn::rand_seed(s.next())));
  const auto b = orlix_test::values(orlix_nn::uniform_values(std::vector<u64>{4}, orlix_nn::rand_seed(s.next())));
  EXPECT_NE(a, b);
}

TEST_F(RandomSeeding, StreamsFollowTheirRecurrences) {
  const SeedSource::Draw d = SeedSource::process().next();
  const std::vector<u64> shape{2, 3};

  // rand: the xorshift* state advanced before each draw, u = ((x * M) >> 11) * 2^-53.
  u64 x = orlix_nn::rand_seed(d);
  std::vector<double> want;
  for (int i = 0; i < 6; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    want.push_back(static_cast<double>((x * 0x2545F4914F6CDD1DULL) >> 11) * 0x1p-53);
  }
  EXPECT_EQ(orlix_test::values(orlix_nn::uniform_values(shape, orlix_nn::rand_seed(d))), want);

  // randn: the Ziggurat sampler over the same kind of state.
  zuna::XorShift64Star rng{orlix_nn::randn_seed(d)};
  want.clear();
  for (int i = 0; i < 6; ++i) want.push_back(zuna::sample_standard_normal(rng));
  EXPECT_EQ(orlix_test::values(orlix_nn::normal_values(shape, orlix_nn::randn_seed(d))), want);

  // randint: low + (state mod range) after each xorshift step.
  u64 s = orlix_nn::randint_state(d);
  want.clear();
  for (int i = 0; i < 6; ++i) {
    s = orlix_nn::xorshift64(s);
    want.push_back(static_cast<double>(-3 + static_cast<std::int64_t>(s % 6)));
  }
  EXPECT_EQ(orlix_test::values(orlix_nn::integer_values(shape, -3, 3, orlix_nn::randint_state(d))), want);

  // bernoulli: 1.0 where state x 2^-64 < p.
  s = orlix_nn::bernoulli_state(d);
  want.clear();
  for (int i = 0; i < 6; ++i) {
    s = orlix_nn::xorshift64(s);
    want.push_back(static_cast<double>(s) * 0x1p-64 < 0.3 ? 1.0 : 0.0);
  }
  EXPECT_EQ(orlix_test::values(orlix_nn::bernoulli_values(shape, 0.3, orlix_nn::bernoulli_state(d))), want);
}

// x from y = x ^ (x << k) (left) or y = x ^ (x >> k): x = y ^ (y shifted by k) ^ (y shifted by 2k) ^ ...
u64 unshift(u64 y, int k, bool left) {
  u64 x = y;
  for (int s = k; s < 64; s += k) x ^= left ? y << s : y >> s;
  return x;
}

// The state whose next xorshift step is `y`: the three steps undone in reverse order.
u64 xorshift64_inverse(u64 y) { return unshift(unshift(unshift(y, 17, true), 7, false), 13, true); }

TEST(RandomValues, BernoulliOfOneIsOneForEveryState) {
  // States from 2^64 - 1024 upwards convert to 2^64, so state x 2^-64 is 1.0 there.
  for (u64 top : {~u64{0}, ~u64{0} - 1023, ~u64{0} - 5}) {
    const u64 before = xorshift64_inverse(top);
    ASSERT_EQ(orlix_nn::xorshift64(before), top);
    EXPECT_EQ(orlix_test::values(orlix_nn::bernoulli_values(std::vector<u64>{1}, 1.0, before)), (std::vector<double>{1.0}));
    EXPECT_EQ(orlix_test::values(orlix_nn::bernoulli_values(std::vector<u64>{1}, 0.999, before)), (std::vector<double>{0.0}));
  }
}

TEST(RandomValues, IntegerRangesAndFailures) {
  // The full signed range: 2^64 - 1 values.
  const auto v = orlix_test::values(
      orlix_nn::integer_values(std::vector<u64>{1000}, INT64_MIN, INT64_MAX, 0x1234567887654321ULL));
  for (double e : v) EXPECT_TRUE(e >= -9223372036854775808.0 && e <= 9223372036854775807.0);
  EXPECT_EQ(failure_text([] { orlix_nn::integer_values(std::vector<u64>{u64{1} << 30, u64{1} << 30}, 0, 2, 1); }),
            "capacity overflow");
  EXPECT_EQ(failure_text([] { orlix_nn::uniform_values(std::vector<u64>{}, 1); }),
            "orlix-zuna uniform initialization failed: StorageError { reason: \"orlix-zuna dispatch supports rank "
            "1..=6, got 0\" }");
  EXPECT_EQ(failure_text([] { orlix_nn::normal_values(std::vector<u64>{1, 1, 1, 1, 1, 1, 1}, 1); }),
            "orlix-zuna normal initialization failed: StorageError { reason: \"orlix-zuna dispatch supports rank "
            "1..=6, got 7\" }");
  // Rank 0 and ranks above 6 are fine for the xorshift generators.
  EXPECT_EQ(orlix_nn::integer_values(std::vector<u64>{}, 0, 1, 1).numel(), 1u);
  EXPECT_EQ(orlix_nn::bernoulli_values(std::vector<u64>{1, 1, 1, 1, 1, 1, 2}, 0.5, 1).numel(), 2u);
}

}  // namespace
