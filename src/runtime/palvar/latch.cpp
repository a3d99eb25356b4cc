#include "runtime/palvar/latch.hpp"

#include <cstdlib>
#include <new>
#include <utility>

#include "base/failure.hpp"
#include "platform/cpu.hpp"
#include "platform/futex.hpp"
#include "platform/thread.hpp"
#include "runtime/palvar/detail/records.hpp"

namespace palvar {

CountLatch* CountLatch::create() {
  CountLatch* latch = try_create();
  if (latch == nullptr) orlix::allocation_failure_abort(sizeof(CountLatch));
  return latch;
}

CountLatch* CountLatch::try_create() noexcept {
  void* mem = detail::allocate_record(sizeof(CountLatch), alignof(CountLatch));
  if (mem == nullptr) return nullptr;
  return new (mem) CountLatch();
}

void CountLatch::record_failure(std::exception_ptr failure) noexcept {
  lock_.lock();
  if (!failure_) failure_ = std::move(failure);
  lock_.unlock();
  set_panicked();
}

std::exception_ptr CountLatch::take_failure() noexcept {
  lock_.lock();
  std::exception_ptr out = std::exchange(failure_, nullptr);
  lock_.unlock();
  return out;
}

void CountLatch::retain(std::uint64_t n) noexcept {
  // A reference count that could overflow would free the block under a live holder.
  if (n > (std::uint64_t{1} << 62) || strong_.fetch_add(n, std::memory_order_relaxed) > (std::uint64_t{1} << 62))
    std::abort();
}

void CountLatch::release() noexcept {
  if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    this->~CountLatch();
    detail::free_record(this, sizeof(CountLatch), alignof(CountLatch));
  }
}

void CountLatch::count_down() noexcept {
  // One read-modify-write of the count; only the part that takes it to 0 goes on to the lock. A waiter reads
  // the count and the epoch under that lock, and the epoch is raised under it after the count reached 0, so a
  // waiter either sees 0 or sleeps on an epoch value that is about to change.
  const std::uint64_t before = pending_.fetch_sub(1, std::memory_order_acq_rel);
  if (before != 1) return;
  lock_.lock();
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  // Sleepers register under this lock before they sleep, so none is missed; with none, no system call.
  if (sleepers_.load(std::memory_order_relaxed) != 0) orlix::platform::futex_wake_all(epoch_);
  lock_.unlock();
}

void CountLatch::wait() noexcept {
  for (std::uint32_t round = 0; round < kWaitPolls / 4; ++round) {
    bool done = false;
    for (int i = 0; i < 4; ++i) {
      if (pending_.load(std::memory_order_acquire) == 0) {
        done = true;
        break;
      }
      orlix::platform::cpu_pause();
    }
    if (done) break;
    // Every 64 polls the processor is offered to any other thread that waits for it: where the process has fewer
    // processors than threads (a worker per processor beside the caller, or a machine shared with others), the
    // part this call waits for may be the one that waits, and it would otherwise get the processor back only
    // when the polls run out.
    if (round % 16 == 15) orlix::platform::yield_now();
  }
  lock_.lock();
  while (pending_.load(std::memory_order_acquire) != 0) {
    std::uint32_t e = epoch_.load(std::memory_order_acquire);
    sleepers_.fetch_add(1, std::memory_order_relaxed);
    lock_.unlock();
    orlix::platform::futex_wait(epoch_, e);
    lock_.lock();
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  lock_.unlock();
}

void CountLatch::wait_epoch_for(std::uint64_t timeout_ns) noexcept {
  lock_.lock();
  if (pending_.load(std::memory_order_acquire) != 0) {
    std::uint32_t e = epoch_.load(std::memory_order_acquire);
    sleepers_.fetch_add(1, std::memory_order_relaxed);
    lock_.unlock();
    orlix::platform::futex_wait(epoch_, e, timeout_ns);
    lock_.lock();
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  lock_.unlock();
}

}  // namespace palvar
