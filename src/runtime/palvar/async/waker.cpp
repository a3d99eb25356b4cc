#include "runtime/palvar/async/waker.hpp"

#include "platform/futex.hpp"

namespace palvar {

void ThreadParker::park() noexcept {
  // A pending notification is consumed without sleeping.
  if (state_.exchange(kEmpty, std::memory_order_acquire) == kNotified) return;
  std::uint32_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_acquire, std::memory_order_acquire)) {
    // Notified between the two steps.
    state_.store(kEmpty, std::memory_order_relaxed);
    return;
  }
  while (state_.load(std::memory_order_acquire) == kParked) orlix::platform::futex_wait(state_, kParked);
  state_.store(kEmpty, std::memory_order_release);
}

void ThreadParker::unpark() noexcept {
  // Release pairs with the acquire of park: what the waker wrote before unparking is visible after the park.
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) orlix::platform::futex_wake_one(state_);
}

const std::shared_ptr<ThreadParker>& ThreadParker::current() {
  thread_local const std::shared_ptr<ThreadParker> parker = std::make_shared<ThreadParker>();
  return parker;
}

Waker current_thread_waker() { return Waker(ThreadParker::current()); }

}  // namespace palvar
