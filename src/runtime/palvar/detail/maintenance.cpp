#include "runtime/palvar/detail/maintenance.hpp"

#include "platform/clock.hpp"

// The allocator's collection of the calling thread's heap: true when the thread has a heap and a collection ran
// (false when it has none, or one is already in progress on it). Declared weak so that the runtime does not
// force the allocator's heap code into builds that do not have it.
namespace dwellmire {
[[gnu::weak]] bool collect_current_thread_heap() noexcept;
}

namespace palvar::detail {

void IdleMaintenance::run_if_due() noexcept {
  if (&dwellmire::collect_current_thread_heap == nullptr) return;
  std::uint64_t now = orlix::platform::monotonic_ns();
  if (!due(last_, now)) return;
  last_ = now;
  dwellmire::collect_current_thread_heap();
}

}  // namespace palvar::detail
