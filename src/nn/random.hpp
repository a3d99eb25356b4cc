// The random constructors' values: uniform (rand), standard normal (randn), integers in [low, high) (randint) and
// Bernoulli draws (bernoulli), each from a generator seeded per call.
//
// Seeding. Every call reads the wall clock once, as 100-nanosecond ticks since 1601 (`SeedSource`), and turns it
// into nanoseconds since 1970 at that resolution; each constructor mixes its own constant into that value (or
// takes its fixed fallback when the clock reads before 1970). Two calls within one clock tick would therefore
// draw the same values; to keep consecutive calls apart, a per-process count of seeded calls c (0 for the first)
// is added, times 0x9E3779B97F4A7C15, to the seed (rand, randn) or initial state (randint, bernoulli) the rule
// gives. Multiplying by that odd constant is a bijection, so calls of one process never share a seed for the same
// clock value; the first call of a process gets exactly the documented seed. The clock is injectable so that
// tests reproduce streams.
//
// Generators: rand and randn are the seeded parameter fills (init.hpp); randint and bernoulli step a 64-bit
// xorshift (shifts 13, 7, 17) once per element.
#pragma once

#include <cstdint>
#include <span>

#include "tensor/tensor_data.hpp"

namespace orlix_nn {

// Where the seeds come from: the clock (ticks of 100 ns since 1601) and the per-process call count.
class SeedSource {
 public:
  using TickClock = std::int64_t (*)() noexcept;

  // The process's source, reading the platform's precise wall clock.
  static SeedSource& process();

  // Seed material of one call: the clock's nanoseconds since 1970 (or nothing before 1970) and this call's count.
  struct Draw {
    bool before_1970;
    std::uint64_t ns;
    std::uint64_t call;
  };
  Draw next() noexcept;

  // For tests: another clock (null restores the wall clock) and the count back to 0.
  void set_clock(TickClock clock) noexcept;
  void reset_count() noexcept;

 private:
  SeedSource() = default;
};

inline constexpr std::uint64_t kCallMix = 0x9E3779B97F4A7C15ULL;

// The seed or initial state of each constructor for one draw of the source.
std::uint64_t rand_seed(const SeedSource::Draw& d) noexcept;
std::uint64_t randn_seed(const SeedSource::Draw& d) noexcept;
std::uint64_t randint_state(const SeedSource::Draw& d) noexcept;
std::uint64_t bernoulli_state(const SeedSource::Draw& d) noexcept;

// The values of a shape (rank 1 to 6 for the fills, "orlix-zuna uniform initialization failed: ..." /
// "... normal ..." otherwise; any rank for the others; element counts of 2^60 or more: "capacity overflow").
orlix::TensorData uniform_values(std::span<const std::uint64_t> shape, std::uint64_t seed);
orlix::TensorData normal_values(std::span<const std::uint64_t> shape, std::uint64_t seed);
// low + (state mod (high - low)) per element, low < high.
orlix::TensorData integer_values(std::span<const std::uint64_t> shape, std::int64_t low, std::int64_t high,
                                 std::uint64_t state);
// 1.0 where state x 2^-64 < p, else 0.0; p = 1 gives 1.0 for every state (the conversion of the largest states
// rounds up to 2^64, which alone would give 0.0).
orlix::TensorData bernoulli_values(std::span<const std::uint64_t> shape, double p, std::uint64_t state);

// One step of the 64-bit xorshift of randint and bernoulli.
constexpr std::uint64_t xorshift64(std::uint64_t s) noexcept {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

}  // namespace orlix_nn
