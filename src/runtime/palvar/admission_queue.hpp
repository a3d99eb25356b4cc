// AdmissionQueue: the bounded ring through which any thread hands a task to one worker.
//
// A multi-producer, multi-consumer ring of 1,024 cache-line-aligned slots with one sequence number each (the
// sequence-numbered ring of Vyukov). Producers are submitting threads; consumers are the owning worker, which
// drains the ring into its deques, thieves, and helping joins. An entry carries a priority tag 0 to 3 with its
// task; an empty slot carries the tag 4.
//
// Slot i is writable for position p while its sequence reads p, holds an entry while it reads p + 1, and after
// the entry was taken reads p + 1,024, writable for the next lap. The positions only grow and advance by
// compare-and-swap; an entry is published by the release store of its slot's sequence.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "runtime/palvar/task.hpp"

namespace palvar {

class AdmissionQueue {
 public:
  static constexpr std::uint64_t kCapacity = 1024;
  static constexpr std::uint8_t kEmptyTag = 4;

  struct Entry {
    std::uint8_t priority;
    Task task;
  };

  // A ring that cannot be allocated raises detail::RecordAllocationFailed.
  AdmissionQueue();
  ~AdmissionQueue();  // drops the task of every entry still held
  AdmissionQueue(const AdmissionQueue&) = delete;
  AdmissionQueue& operator=(const AdmissionQueue&) = delete;

  // False when the ring is full; the task then still belongs to the caller.
  bool push(std::uint8_t priority, const Task& task) noexcept;
  // The oldest entry, or none when the ring is empty.
  std::optional<Entry> pop() noexcept;

  // The slot the next push will try to fill (its line is the one a producer has to own).
  const void* next_push_slot() const noexcept { return &slots_[tail_.load(std::memory_order_relaxed) & kMask]; }

  std::uint64_t head() const noexcept { return head_.load(std::memory_order_relaxed); }
  std::uint64_t tail() const noexcept { return tail_.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> seq;
    std::uint8_t priority;
    Task task;
  };

  alignas(64) std::atomic<std::uint64_t> head_{0};  // next position to take
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next position to fill
  alignas(64) Slot* slots_;
  static constexpr std::uint64_t kMask = kCapacity - 1;
};

}  // namespace palvar
