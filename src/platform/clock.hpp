// Clocks: a monotonic high-resolution counter for timers and intervals, and the precise wall clock.
#pragma once

#include <cstdint>

namespace orlix::platform {

// Nanoseconds on a clock that never goes backwards and does not follow wall-clock changes; its zero is
// arbitrary (boot). Only differences are meaningful.
std::uint64_t monotonic_ns() noexcept;

// Wall-clock time in nanoseconds since 1970-01-01 00:00 UTC (negative before it).
std::int64_t wall_clock_ns() noexcept;

// Wall-clock time as a count of 100-nanosecond ticks since 1601-01-01 00:00 UTC, the form the random
// constructors seed from; 1970-01-01 is tick 116,444,736,000,000,000.
std::int64_t wall_clock_ticks_since_1601() noexcept;

inline constexpr std::int64_t kTicksAt1970 = 116'444'736'000'000'000;

}  // namespace orlix::platform
