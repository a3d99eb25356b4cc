// The blocking wait loop that drives one asynchronous step on the calling thread, with an optional deadline and
// an optional cancellation token.
//
//   block_on(step)                  poll; while pending, park the thread until its waker unparks it; poll again
//   block_on_until(step, limits)    the same, but also ends when the deadline passes (the timer driver wakes the
//                                   thread) or when the token is cancelled (the canceller wakes the thread)
//
// A step is any object with `poll(Context&) -> Poll<T>`; `poll_fn` makes one from a lambda.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "runtime/palvar/async/timer.hpp"
#include "runtime/palvar/async/waker.hpp"
#include "runtime/palvar/detail/raw_lock.hpp"

namespace palvar {

// A flag that, once set, ends every bounded wait that watches it. Waits register their waker while they sleep.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Keeps `waker` registered for the lifetime of the returned guard.
  class Watch {
   public:
    Watch(CancelToken* token, const Waker& waker);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    CancelToken* token_;
    std::uint64_t id_ = 0;
  };

 private:
  std::atomic<bool> cancelled_{false};
  detail::RawLock lock_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, Waker>> watchers_;
};

template <class F>
class PollFn {
 public:
  explicit PollFn(F f) : f_(std::move(f)) {}
  auto poll(Context& cx) { return f_(cx); }

 private:
  F f_;
};
template <class F>
PollFn<F> poll_fn(F f) {
  return PollFn<F>(std::move(f));
}

template <class Step>
using StepOutput = typename std::invoke_result_t<decltype(&Step::poll), Step&, Context&>::value_type;

template <class Step>
StepOutput<Step> block_on(Step& step) {
  const std::shared_ptr<ThreadParker>& parker = ThreadParker::current();
  Waker waker(parker);
  Context cx{waker};
  while (true) {
    if (auto r = step.poll(cx)) return std::move(*r);
    parker->park();
  }
}

enum class WaitEnd : std::uint8_t { TimedOut, Cancelled };

struct WaitLimits {
  std::optional<std::uint64_t> deadline_ns;  // monotonic; none: no limit
  CancelToken* cancel = nullptr;
};

// The step's output, or why the wait ended without it. The step is polled once more after the deadline has
// passed, so an output that is ready wins over the time-out.
template <class Step>
std::variant<StepOutput<Step>, WaitEnd> block_on_until(Step& step, WaitLimits limits) {
  using Out = std::variant<StepOutput<Step>, WaitEnd>;
  const std::shared_ptr<ThreadParker>& parker = ThreadParker::current();
  Waker waker(parker);
  Context cx{waker};
  std::optional<CancelToken::Watch> watch;
  if (limits.cancel != nullptr) watch.emplace(limits.cancel, waker);
  std::optional<TimerRegistration> timer;
  if (limits.deadline_ns) timer.emplace(*limits.deadline_ns);
  while (true) {
    if (auto r = step.poll(cx)) return Out(std::in_place_index<0>, std::move(*r));
    if (limits.cancel != nullptr && limits.cancel->cancelled()) return Out(WaitEnd::Cancelled);
    if (timer && timer->poll(cx)) {
      if (auto r = step.poll(cx)) return Out(std::in_place_index<0>, std::move(*r));
      return Out(WaitEnd::TimedOut);
    }
    parker->park();
  }
}

// Sleeps the calling thread for `duration_ns` through the timer driver.
void sleep_on_timer(std::uint64_t duration_ns);

}  // namespace palvar
