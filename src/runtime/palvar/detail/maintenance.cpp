#include "runtime/palvar/detail/maintenance.hpp"

#include "alloc/dwellmire.hpp"
#include "platform/clock.hpp"

namespace palvar::detail {

void IdleMaintenance::run_if_due() noexcept {
  // A thread that never allocated has nothing to hand back, and its cadence does not start yet.
  if (!dwellmire::has_thread_heap()) return;
  std::uint64_t now = orlix::platform::monotonic_ns();
  if (!due(last_, now)) return;
  last_ = now;
  // The allocator skips the sweep when the heap is already inside one of its slow operations.
  dwellmire::collect_thread_heap();
}

}  // namespace palvar::detail
