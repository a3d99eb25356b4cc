#include "runtime/palvar/latch.hpp"

#include <cstdlib>
#include <new>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "platform/futex.hpp"

namespace palvar {

CountLatch* CountLatch::create() {
  void* mem = dwellmire::LocalAllocator::alloc(sizeof(CountLatch), alignof(CountLatch));
  if (mem == nullptr) orlix::allocation_failure_abort(sizeof(CountLatch));
  return new (mem) CountLatch();
}

void CountLatch::retain() noexcept {
  // A reference count that could overflow would free the block under a live holder.
  if (strong_.fetch_add(1, std::memory_order_relaxed) > (std::uint64_t{1} << 62)) std::abort();
}

void CountLatch::release() noexcept {
  if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    this->~CountLatch();
    dwellmire::LocalAllocator::dealloc(this, sizeof(CountLatch), alignof(CountLatch));
  }
}

void CountLatch::count_down() noexcept {
  for (;;) {
    std::uint64_t p = pending_.load(std::memory_order_acquire);
    if (p != 1) {
      if (pending_.compare_exchange_weak(p, p - 1, std::memory_order_acq_rel, std::memory_order_acquire)) return;
      continue;
    }
    lock_.lock();
    std::uint64_t one = 1;
    if (pending_.compare_exchange_strong(one, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
      epoch_.fetch_add(1, std::memory_order_acq_rel);
      orlix::platform::futex_wake_all(epoch_);
      lock_.unlock();
      return;
    }
    lock_.unlock();
  }
}

void CountLatch::wait() noexcept {
  for (std::uint32_t round = 0; round < kWaitPolls / 4; ++round) {
    bool done = false;
    for (int i = 0; i < 4; ++i) {
      if (pending_.load(std::memory_order_acquire) == 0) {
        done = true;
        break;
      }
      detail::cpu_relax();
    }
    if (done) break;
  }
  lock_.lock();
  while (pending_.load(std::memory_order_acquire) != 0) {
    std::uint32_t e = epoch_.load(std::memory_order_acquire);
    lock_.unlock();
    orlix::platform::futex_wait(epoch_, e);
    lock_.lock();
  }
  lock_.unlock();
}

void CountLatch::wait_epoch_for(std::uint64_t timeout_ns) noexcept {
  lock_.lock();
  if (pending_.load(std::memory_order_acquire) != 0) {
    std::uint32_t e = epoch_.load(std::memory_order_acquire);
    lock_.unlock();
    orlix::platform::futex_wait(epoch_, e, timeout_ns);
    lock_.lock();
  }
  lock_.unlock();
}

}  // namespace palvar
