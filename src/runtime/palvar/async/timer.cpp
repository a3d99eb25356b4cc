#include "runtime/palvar/async/timer.hpp"

#include <algorithm>

#include "base/failure.hpp"
#include "platform/clock.hpp"
#include "platform/futex.hpp"
#include "platform/thread.hpp"

namespace palvar {
namespace {

constexpr std::uint64_t kHundredYearsNs = 100ull * 365 * 24 * 3600 * 1'000'000'000ull;

class Guard {
 public:
  explicit Guard(detail::RawLock& l) : guard_(l) {
    if (l.poisoned()) orlix::invariant_failure("timer lock poisoned");
  }

 private:
  detail::RawLockGuard guard_;
};

}  // namespace

TimerDriver& TimerDriver::global() {
  static TimerDriver* driver = [] {
    // The driver lives as long as the process: its thread never ends, so nothing ever frees it.
    auto* d = new TimerDriver();
    auto started = orlix::platform::spawn_detached_thread("palvar-timer-driver", 0, [d] { d->run(); });
    if (!started) {
      orlix::invariant_failure("failed to start Palvar timer driver: " + started.error().message() + " (os error " +
                               std::to_string(started.error().code) + ")");
    }
    return d;
  }();
  return *driver;
}

std::optional<std::uint32_t> TimerDriver::sleep_ms(std::uint64_t remaining_ns) noexcept {
  const std::uint64_t ms = remaining_ns / 1'000'000 + (remaining_ns % 1'000'000 != 0 ? 1 : 0);
  if (ms >= 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

void TimerDriver::insert(const std::shared_ptr<TimerEntry>& entry, std::uint64_t deadline_ns) {
  Guard g(lock_);
  entry->in_heap_ = true;
  heap_.push_back(HeapEntry{next_sequence_++, entry, deadline_ns});
  std::push_heap(heap_.begin(), heap_.end(), later);
  // Raised under the lock: the driver reads the word under the same lock before it sleeps on it, so this
  // wake-up cannot fall between its check and its sleep.
  wake_word_.fetch_add(1, std::memory_order_release);
  orlix::platform::futex_wake_one(wake_word_);
}

void TimerDriver::cancel(TimerEntry& entry) {
  Guard g(lock_);
  if (entry.cancelled_.exchange(true, std::memory_order_acq_rel) || !entry.in_heap_) return;
  ++cancelled_in_heap_;
  if (2 * cancelled_in_heap_ <= heap_.size()) return;
  auto keep = std::partition(heap_.begin(), heap_.end(), [](const HeapEntry& e) { return !e.entry->cancelled(); });
  for (auto it = keep; it != heap_.end(); ++it) it->entry->in_heap_ = false;
  heap_.erase(keep, heap_.end());
  std::make_heap(heap_.begin(), heap_.end(), later);
  cancelled_in_heap_ = 0;
}

void TimerDriver::run() {
  lock_.lock();
  while (!stopping_) {
    if (heap_.empty()) {
      const std::uint32_t seen = wake_word_.load(std::memory_order_acquire);
      lock_.unlock();
      orlix::platform::futex_wait(wake_word_, seen);
      lock_.lock();
      continue;
    }
    if (heap_.front().entry->cancelled()) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      heap_.back().entry->in_heap_ = false;
      heap_.pop_back();
      if (cancelled_in_heap_ > 0) --cancelled_in_heap_;
      continue;
    }
    const std::uint64_t now = orlix::platform::monotonic_ns();
    const std::uint64_t deadline = heap_.front().deadline_ns;
    if (now < deadline) {
      const std::optional<std::uint32_t> ms = sleep_ms(deadline - now);
      const std::uint32_t seen = wake_word_.load(std::memory_order_acquire);
      lock_.unlock();
      if (ms) orlix::platform::futex_wait(wake_word_, seen, std::uint64_t{*ms} * 1'000'000);
      else orlix::platform::futex_wait(wake_word_, seen);
      lock_.lock();
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), later);
    std::shared_ptr<TimerEntry> entry = std::move(heap_.back().entry);
    heap_.pop_back();
    entry->in_heap_ = false;
    lock_.unlock();
    if (!entry->cancelled()) {
      // Woken while the waker lock is held: a poll that replaces the waker concurrently either finishes first
      // (and its waker is the one woken) or finds no waker and sees the deadline passed on its next poll.
      detail::RawLockGuard wg(entry->waker_lock_);
      if (entry->waker_) {
        Waker w = std::move(*entry->waker_);
        entry->waker_.reset();
        std::move(w).wake();
      }
    }
    entry.reset();
    lock_.lock();
  }
  lock_.unlock();
}

void TimerDriver::stop() {
  Guard g(lock_);
  stopping_ = true;
  wake_word_.fetch_add(1, std::memory_order_release);
  orlix::platform::futex_wake_all(wake_word_);
}

std::size_t TimerDriver::heap_len() {
  Guard g(lock_);
  return heap_.size();
}

std::uint64_t TimerDriver::cancelled_in_heap() {
  Guard g(lock_);
  return cancelled_in_heap_;
}

// ---- TimerRegistration ----------------------------------------------------------------------------------------

TimerRegistration TimerRegistration::after(std::uint64_t duration_ns, TimerDriver* driver) noexcept {
  return TimerRegistration(orlix::platform::monotonic_ns() + std::min(duration_ns, kHundredYearsNs), driver);
}

TimerRegistration::TimerRegistration(TimerRegistration&& o) noexcept
    : entry_(std::move(o.entry_)), deadline_ns_(o.deadline_ns_), driver_(o.driver_) {}

TimerRegistration::~TimerRegistration() {
  if (entry_) driver().cancel(*entry_);
}

Poll<bool> TimerRegistration::poll(Context& cx) {
  if (orlix::platform::monotonic_ns() >= deadline_ns_) {
    if (entry_) {
      std::shared_ptr<TimerEntry> e = std::move(entry_);
      driver().cancel(*e);
    }
    return true;
  }
  if (entry_) {
    detail::RawLockGuard wg(entry_->waker_lock_);
    if (!(entry_->waker_ && entry_->waker_->will_wake(cx.waker))) entry_->waker_ = cx.waker;
    return std::nullopt;
  }
  auto entry = std::make_shared<TimerEntry>();
  entry->waker_ = cx.waker;
  driver().insert(entry, deadline_ns_);
  entry_ = std::move(entry);
  return std::nullopt;
}

}  // namespace palvar
