// Allocator maintenance of an idle worker: before it parks, a worker hands the memory its thread heap has
// emptied back to the allocator's pools, at most every 0.5 s, so an idle pool does not sit on freed memory.
#pragma once

#include <cstdint>
#include <optional>

namespace palvar::detail {

class IdleMaintenance {
 public:
  static constexpr std::uint64_t kIntervalNs = 500'000'000;

  // Runs a collection of the calling thread's heap when none ran on this thread yet or the interval has
  // passed (a clock reading earlier than the stored one counts as no time passed).
  void run_if_due() noexcept;

  // The cadence rule alone, for tests: whether a collection is due at `now`, given the last one.
  static bool due(std::optional<std::uint64_t> last, std::uint64_t now) noexcept {
    if (!last) return true;
    return now > *last && now - *last >= kIntervalNs;
  }

 private:
  std::optional<std::uint64_t> last_;
};

}  // namespace palvar::detail
