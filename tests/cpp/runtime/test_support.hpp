// Helpers shared by the runtime tests: tasks that count how they were consumed, and a hang guard for waits
// on other threads (a generous limit that only turns a hang into a failure; no test measures time).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>

#include "platform/clock.hpp"
#include "platform/thread.hpp"
#include "runtime/palvar/task.hpp"

namespace palvar::testing {

struct Counts {
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::uint64_t> drops{0};
};

struct CountingPayload {
  Counts* counts;
  std::uint64_t tag;
};

inline bool counting_run(Task* task, std::size_t) {
  task->payload_as<CountingPayload>().counts->runs.fetch_add(1);
  return true;
}
inline void counting_drop(Task* task) { task->payload_as<CountingPayload>().counts->drops.fetch_add(1); }

inline Task counting_task(Counts& counts, std::uint64_t tag = 0) {
  return Task::make(CountingPayload{&counts, tag}, &counting_run, &counting_drop);
}

// A task that runs an arbitrary callable (kept alive by the caller) and counts drops.
struct FnPayload {
  const std::function<void()>* fn;
  Counts* counts;
};
inline bool fn_run(Task* task, std::size_t) {
  auto p = task->payload_as<FnPayload>();
  (*p.fn)();
  p.counts->runs.fetch_add(1);
  return true;
}
inline void fn_drop(Task* task) { task->payload_as<FnPayload>().counts->drops.fetch_add(1); }
inline Task fn_task(const std::function<void()>& fn, Counts& counts) {
  return Task::make(FnPayload{&fn, &counts}, &fn_run, &fn_drop);
}

// Waits until `pred` holds; false after 20 s (a hang guard, not a timing check).
inline bool eventually(const std::function<bool()>& pred) {
  const std::uint64_t limit = orlix::platform::monotonic_ns() + 20'000'000'000ull;
  while (!pred()) {
    if (orlix::platform::monotonic_ns() > limit) return false;
    orlix::platform::sleep_for_ns(100'000);
  }
  return true;
}

// Waits until `pred` holds, for a state that threads of this process reach by spending processor time of their own
// (idle workers spin a fixed number of rounds before they park). False once the process has used `cpu_seconds` of
// processor time, all its threads together: a wait on a busy machine, where the threads get the processor now and
// then, lasts as long as it must, while threads that spin on for ever still fail it.
inline bool eventually_within_cpu_time(const std::function<bool()>& pred, double cpu_seconds) {
  const std::clock_t limit = std::clock() + static_cast<std::clock_t>(cpu_seconds * CLOCKS_PER_SEC);
  while (!pred()) {
    if (std::clock() > limit) return false;
    orlix::platform::sleep_for_ns(100'000);
  }
  return true;
}

// Work the optimiser cannot remove, to keep a part busy for a while.
inline void busy_work(int iterations) {
  std::atomic<int> sink{0};
  for (int k = 0; k < iterations; ++k) sink.fetch_add(1, std::memory_order_relaxed);
}

#if defined(__SANITIZE_THREAD__)
inline constexpr std::uint64_t kStressScale = 20;  // sanitizer builds run a twentieth of the stress work
#else
inline constexpr std::uint64_t kStressScale = 1;
#endif

}  // namespace palvar::testing
