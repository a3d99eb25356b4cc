// Standard-normal values by the 128-layer Ziggurat method, drawing from a caller-owned xorshift64* state.
//
// Generator step: s ^= s >> 12; s ^= s << 25; s ^= s >> 27; output o = s * 0x2545F4914F6CDD1D (mod 2^64). The
// 32-bit draw is the low half of o as a signed integer, the uniform draw (o >> 11) * 2^-53.
// State 0 is a fixed point of the generator (every output 0, every sample 0.0), so it is refused: a seed must
// be non-zero.
#pragma once

#include <array>
#include <cstdint>

namespace zuna {

struct XorShift64Star {
  std::uint64_t state;

  std::uint64_t next() noexcept {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
  std::int32_t next_i32() noexcept { return static_cast<std::int32_t>(static_cast<std::uint32_t>(next())); }
  double next_uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

struct ZigguratTables {
  std::array<std::uint64_t, 128> k{};
  std::array<double, 128> w{};
  std::array<double, 128> f{};
};

// Builds the tables (fixed entries as literals, the rest from the recurrence); runs once per process through
// `ziggurat_tables()`.
ZigguratTables build_ziggurat_tables();
const ZigguratTables& ziggurat_tables();

// One standard-normal value; the state is left past every draw the call used. A state of 0 is the invariant
// failure "xorshift64* state must be non-zero".
double sample_standard_normal(XorShift64Star& rng);

}  // namespace zuna
