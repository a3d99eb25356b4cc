#include "platform/clock.hpp"

#include <ctime>

namespace orlix::platform {

std::uint64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock id
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int64_t wall_clock_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t wall_clock_ticks_since_1601() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is never negative, so the division truncates towards earlier time for any date.
  return kTicksAt1970 + static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

}  // namespace orlix::platform
