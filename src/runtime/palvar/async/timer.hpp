// Timers: futures that complete when the monotonic clock reaches a deadline, woken by one driver thread.
//
// Data model:
//   - `TimerEntry`: shared by a registration and the driver's heap; holds the waker to wake at the deadline, a
//     cancelled flag (set once; a cancelled entry is never woken) and an in-heap flag (driver lock only).
//   - `TimerDriver`: a binary min-heap of {sequence, entry, deadline} ordered by deadline and then by sequence,
//     so equal deadlines fire in registration order; a count of cancelled entries still in the heap; a futex
//     word the driver thread sleeps on, raised by every new registration.
//   - `TimerRegistration`: the future. It creates its entry on the first poll that has to wait, and cancels it
//     when dropped.
//
// The process-wide driver starts on first need with its thread "palvar-timer-driver", which sleeps without a
// limit while no deadline is pending and otherwise until the earliest one, rounded up to whole milliseconds; it
// never polls. Cancellation is lazy: an entry leaves the heap when it reaches the top, or all cancelled entries
// go at once when they become more than half of the heap.
//
// Lock order: the driver lock and an entry's waker lock are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/palvar/async/waker.hpp"
#include "runtime/palvar/detail/raw_lock.hpp"

namespace palvar {

class TimerDriver;

class TimerEntry {
 public:
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class TimerDriver;
  friend class TimerRegistration;
  detail::RawLock waker_lock_;
  std::optional<Waker> waker_;
  std::atomic<bool> cancelled_{false};
  bool in_heap_ = false;  // driver lock
};

class TimerDriver {
 public:
  TimerDriver() = default;
  TimerDriver(const TimerDriver&) = delete;
  TimerDriver& operator=(const TimerDriver&) = delete;

  // The process-wide driver, started with its thread on first use. A thread that cannot be started is the
  // invariant failure "failed to start Palvar timer driver: <error>".
  static TimerDriver& global();

  // Puts `entry` into the heap for `deadline_ns` (monotonic nanoseconds) and wakes the driver thread.
  void insert(const std::shared_ptr<TimerEntry>& entry, std::uint64_t deadline_ns);
  // Marks the entry cancelled; compacts the heap when more than half of it is cancelled.
  void cancel(TimerEntry& entry);

  // The driver thread's loop. Returns only after `stop` (the process-wide driver is never stopped).
  void run();
  // Ends `run` (for drivers other than the process-wide one).
  void stop();

  // Whole milliseconds to sleep for `remaining_ns`, rounded up; none (sleep without limit) when that does not
  // fit below 4,294,967,295.
  static std::optional<std::uint32_t> sleep_ms(std::uint64_t remaining_ns) noexcept;

  // Observation, for tests.
  std::size_t heap_len();
  std::uint64_t cancelled_in_heap();

 private:
  struct HeapEntry {
    std::uint64_t sequence;
    std::shared_ptr<TimerEntry> entry;
    std::uint64_t deadline_ns;
  };
  // std::push_heap builds a max-heap; "greater" puts the earliest deadline (then the smallest sequence) on top.
  static bool later(const HeapEntry& a, const HeapEntry& b) noexcept {
    if (a.deadline_ns != b.deadline_ns) return a.deadline_ns > b.deadline_ns;
    return a.sequence > b.sequence;
  }

  detail::RawLock lock_;
  std::vector<HeapEntry> heap_;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t cancelled_in_heap_ = 0;
  bool stopping_ = false;
  std::atomic<std::uint32_t> wake_word_{0};
};

// A future that completes once the monotonic clock has reached its deadline.
class TimerRegistration {
 public:
  // `driver` null means the process-wide driver (started only when a poll has to wait).
  explicit TimerRegistration(std::uint64_t deadline_ns, TimerDriver* driver = nullptr) noexcept
      : deadline_ns_(deadline_ns), driver_(driver) {}
  // A deadline `duration_ns` from now, capped at 100 years.
  static TimerRegistration after(std::uint64_t duration_ns, TimerDriver* driver = nullptr) noexcept;

  TimerRegistration(TimerRegistration&& o) noexcept;
  TimerRegistration& operator=(TimerRegistration&&) = delete;
  TimerRegistration(const TimerRegistration&) = delete;
  ~TimerRegistration();

  // Ready (true) once the deadline has passed; otherwise stores the context's waker and returns pending.
  Poll<bool> poll(Context& cx);

  std::uint64_t deadline_ns() const noexcept { return deadline_ns_; }
  bool has_entry() const noexcept { return static_cast<bool>(entry_); }

 private:
  TimerDriver& driver() { return driver_ != nullptr ? *driver_ : TimerDriver::global(); }

  std::shared_ptr<TimerEntry> entry_;
  std::uint64_t deadline_ns_;
  TimerDriver* driver_;
};

}  // namespace palvar
