// CountLatch: the completion latch of one parallel call.
//
// The calling thread creates it with a pending count of 0 and holds one reference. Before each part it hands
// to the executor it raises the pending count and takes one more reference for the part's task; the task
// counts the latch down exactly once (when it has run, or through its drop function when it is discarded) and
// then releases its reference. The caller waits until the count is 0, reads the panicked flag, and releases
// its own reference; whoever releases the last reference frees the block.
//
// A part that fails sets the panicked flag; the first failure recorded is kept (`record_failure`), so the call
// can tell what went wrong, not only that something did. The caller takes the failure out after its join
// (`take_failure`): the thread that reads the exception is then the one that frees it, whichever thread drops the
// last reference to the block.
//
// No wake-up is lost: the final count-down moves the count from 1 to 0 and raises the wake epoch while holding
// the latch's lock, and a waiter reads the epoch under the same lock before it sleeps on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "runtime/palvar/detail/raw_lock.hpp"

namespace palvar {

class CountLatch {
 public:
  // Polls of the pending count before a waiter sleeps (four to a round, 32,768 rounds).
  static constexpr std::uint32_t kWaitPolls = 131'072;

  // A new block with one reference (the caller's), pending 0, epoch 0 and every flag clear. Its allocation
  // failing ends the process.
  static CountLatch* create();
  // The same, or null when the block cannot be allocated.
  static CountLatch* try_create() noexcept;

  void retain() noexcept { retain(1); }
  // `n` references at once, for the parts of one call handed out together.
  void retain(std::uint64_t n) noexcept;
  // Drops one reference; the last one frees the block.
  void release() noexcept;

  void add_pending(std::uint64_t n = 1) noexcept { pending_.fetch_add(n, std::memory_order_acq_rel); }
  std::uint64_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  // Raises the pending count by one unless it is 0 (the call it counts has been joined, or is being joined
  // with nothing left in flight): true when raised. The raise is then counted down like any other.
  bool try_enter() noexcept {
    std::uint64_t seen = pending_.load(std::memory_order_acquire);
    while (seen != 0) {
      if (pending_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    }
    return false;
  }

  // Counts one part down; the count-down to 0 wakes every waiter. A count-down at 0 is a caller error.
  void count_down() noexcept;
  // Returns when the pending count is 0: polls first, then sleeps on the epoch.
  void wait() noexcept;
  // One bounded sleep for a helping worker: under the lock, if the count is not 0, note the epoch, sleep while
  // it holds that value for at most `timeout_ns`, and take the lock once more before returning.
  void wait_epoch_for(std::uint64_t timeout_ns) noexcept;

  bool panicked() const noexcept { return panicked_.load(std::memory_order_relaxed) != 0; }
  void set_panicked() noexcept { panicked_.store(1, std::memory_order_relaxed); }
  // Sets the panicked flag and keeps `failure` unless a failure was recorded before. Called by the failed part
  // before it counts down, so the caller reads it after its join.
  void record_failure(std::exception_ptr failure) noexcept;
  // Moves the first failure recorded out of the latch (null when none, or when it was taken before).
  std::exception_ptr take_failure() noexcept;
  bool poisoned() const noexcept { return lock_.poisoned(); }
  std::uint32_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
  std::uint64_t strong_count() const noexcept { return strong_.load(std::memory_order_acquire); }

 private:
  CountLatch() = default;

  std::atomic<std::uint64_t> strong_{1};
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> sleepers_{0};  // threads between registering under the lock and waking up
  detail::RawLock lock_;
  std::atomic<std::uint8_t> panicked_{0};
  std::exception_ptr failure_;  // written and read under lock_
};

// An owning reference to a latch; releases it when destroyed.
class LatchRef {
 public:
  LatchRef() noexcept = default;
  static LatchRef create() { return LatchRef(CountLatch::create()); }
  // A reference to a new latch, or an empty one (get() is null) when the block cannot be allocated.
  static LatchRef try_create() noexcept { return LatchRef(CountLatch::try_create()); }
  // Takes over one reference already counted in the block.
  static LatchRef adopt(CountLatch* latch) noexcept { return LatchRef(latch); }
  LatchRef(LatchRef&& other) noexcept : latch_(std::exchange(other.latch_, nullptr)) {}
  LatchRef& operator=(LatchRef&& other) noexcept {
    if (this != &other) {
      reset();
      latch_ = std::exchange(other.latch_, nullptr);
    }
    return *this;
  }
  LatchRef(const LatchRef&) = delete;
  LatchRef& operator=(const LatchRef&) = delete;
  ~LatchRef() { reset(); }

  // A new counted reference for a part's task, as a raw pointer that the task owns.
  CountLatch* share() const noexcept {
    latch_->retain();
    return latch_;
  }
  // `n` counted references and `n` pending parts in two steps rather than 2n: the raw pointer is then handed
  // to n tasks, each owning one of each. Parts that end up not handed out are returned with `give_back`.
  CountLatch* share_parts(std::uint64_t n) const noexcept {
    latch_->add_pending(n);
    latch_->retain(n);
    return latch_;
  }
  void give_back(std::uint64_t n) const noexcept {
    for (std::uint64_t i = 0; i < n; ++i) {
      latch_->count_down();
      latch_->release();
    }
  }
  void reset() noexcept {
    if (latch_ != nullptr) std::exchange(latch_, nullptr)->release();
  }
  CountLatch* get() const noexcept { return latch_; }
  CountLatch* operator->() const noexcept { return latch_; }

 private:
  explicit LatchRef(CountLatch* latch) noexcept : latch_(latch) {}
  CountLatch* latch_ = nullptr;
};

// The reference a part's task holds: dropping it counts the latch down once, then releases the reference.
class LatchGuard {
 public:
  explicit LatchGuard(CountLatch* latch) noexcept : latch_(latch) {}
  LatchGuard(const LatchGuard&) = delete;
  LatchGuard& operator=(const LatchGuard&) = delete;
  ~LatchGuard() { drop(); }

  // Count down and release now (idempotent).
  void drop() noexcept {
    if (latch_ == nullptr) return;
    CountLatch* l = std::exchange(latch_, nullptr);
    l->count_down();
    l->release();
  }
  CountLatch* get() const noexcept { return latch_; }

 private:
  CountLatch* latch_;
};

}  // namespace palvar
