// The runtime's small lock: 0 unlocked, 1 locked, 2 locked with sleepers. A waiter sleeps on the word with a
// futex wait; an unlock that finds 2 wakes one sleeper. A holder that leaves by a failure sets the poison flag,
// which the lock's users check where a poisoned state must not be trusted.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "platform/cpu.hpp"
#include "platform/futex.hpp"

namespace palvar::detail {

class RawLock {
 public:
  void lock() noexcept {
    std::uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_contended();
  }

  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) orlix::platform::futex_wake_one(state_);
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  void set_poisoned() noexcept { poisoned_.store(true, std::memory_order_relaxed); }

 private:
  void lock_contended() noexcept {
    // A short spin first: holders keep the lock for a few instructions.
    for (int i = 0; i < 100; ++i) {
      std::uint32_t expected = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      orlix::platform::cpu_pause();
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) orlix::platform::futex_wait(state_, 2);
  }

  std::atomic<std::uint32_t> state_{0};
  std::atomic<bool> poisoned_{false};
};

// Holds a `RawLock` for a scope; a scope left by a failure poisons the lock.
class RawLockGuard {
 public:
  explicit RawLockGuard(RawLock& lock) noexcept : lock_(lock), exceptions_(std::uncaught_exceptions()) { lock_.lock(); }
  ~RawLockGuard() {
    if (std::uncaught_exceptions() > exceptions_) lock_.set_poisoned();
    lock_.unlock();
  }
  RawLockGuard(const RawLockGuard&) = delete;
  RawLockGuard& operator=(const RawLockGuard&) = delete;

 private:
  RawLock& lock_;
  int exceptions_;
};

}  // namespace palvar::detail
