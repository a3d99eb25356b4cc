// The asynchronous layer's vocabulary: wakers, poll results and the thread parker behind the blocking wait loop.
//
// An asynchronous step is an object with `poll(Context&) -> Poll<T>`: it either completes with a T, or reports
// pending after arranging for `cx.waker` to be woken when polling again may make progress (a readiness
// registration with the reactor, a deadline with the timer driver). A `Waker` is a shared handle on a wake
// target; copying it is the clone of the handle, `wake` consumes it, `wake_by_ref` keeps it.
//
// Steps are driven by `block_on` (wait.hpp) on the calling thread: poll, park the thread until its waker unparks
// it, poll again. The waker of such a loop is a `ThreadWaker`, which unparks one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace palvar {

template <class T>
using Poll = std::optional<T>;  // empty = pending

class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() noexcept = 0;
};

class Waker {
 public:
  Waker() noexcept = default;
  explicit Waker(std::shared_ptr<WakeTarget> target) noexcept : target_(std::move(target)) {}

  // Wakes the target and gives up this handle.
  void wake() && noexcept {
    std::shared_ptr<WakeTarget> t = std::move(target_);
    if (t) t->wake();
  }
  void wake_by_ref() const noexcept {
    if (target_) target_->wake();
  }
  // Whether both handles wake the same target (a stored waker need not be replaced by an equal one).
  bool will_wake(const Waker& other) const noexcept { return target_ == other.target_; }
  explicit operator bool() const noexcept { return static_cast<bool>(target_); }

 private:
  std::shared_ptr<WakeTarget> target_;
};

struct Context {
  const Waker& waker;
};

// A thread's parking word: 0 empty, 1 notified, 0xFFFFFFFF parked. An unpark before the park makes the next
// park return at once, so a wake-up that races with going to sleep is never lost. Parks may also return
// spuriously; callers re-check what they wait for.
class ThreadParker final : public WakeTarget {
 public:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kNotified = 1;
  static constexpr std::uint32_t kParked = 0xFFFF'FFFFu;

  void park() noexcept;
  void unpark() noexcept;
  void wake() noexcept override { unpark(); }

  // The parker of the calling thread (made on first use, lives as long as the thread or a waker holding it).
  static const std::shared_ptr<ThreadParker>& current();

 private:
  std::atomic<std::uint32_t> state_{kEmpty};
};

// A waker that unparks the calling thread.
Waker current_thread_waker();

}  // namespace palvar
