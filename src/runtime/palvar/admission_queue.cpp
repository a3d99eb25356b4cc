#include "runtime/palvar/admission_queue.hpp"

#include <new>

#include "runtime/palvar/detail/records.hpp"

namespace palvar {

AdmissionQueue::AdmissionQueue() {
  slots_ = static_cast<Slot*>(detail::allocate_record_or_throw(sizeof(Slot) * kCapacity, alignof(Slot)));
  for (std::uint64_t i = 0; i < kCapacity; ++i) {
    Slot* s = new (&slots_[i]) Slot{};
    s->seq.store(i, std::memory_order_relaxed);
    s->priority = kEmptyTag;
  }
}

AdmissionQueue::~AdmissionQueue() {
  while (auto entry = pop()) entry->task.drop(&entry->task);
  for (std::uint64_t i = 0; i < kCapacity; ++i) slots_[i].~Slot();
  detail::free_record(slots_, sizeof(Slot) * kCapacity, alignof(Slot));
}

bool AdmissionQueue::push(std::uint8_t priority, const Task& task) noexcept {
  std::uint64_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos & kMask];
    std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::int64_t>(seq - pos);
    if (diff == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed, std::memory_order_relaxed)) {
        slot.priority = priority;
        slot.task = task;
        slot.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

std::optional<AdmissionQueue::Entry> AdmissionQueue::pop() noexcept {
  std::uint64_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos & kMask];
    std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::int64_t>(seq - (pos + 1));
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed, std::memory_order_relaxed)) {
        Entry entry{slot.priority, slot.task};
        slot.priority = kEmptyTag;
        slot.seq.store(pos + kCapacity, std::memory_order_release);
        return entry;
      }
    } else if (diff < 0) {
      return std::nullopt;
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace palvar
