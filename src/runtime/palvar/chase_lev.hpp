// ChaseLevDeque: the work-stealing deque of one worker and one priority level.
//
// The owning worker pushes and pops at the bottom without locks (newest first); any thread steals at the top
// (oldest first). Tasks are stored by value, 128 bytes per slot, in a power-of-two ring that doubles when it is
// full; replaced rings are retired, not freed, until the deque is dropped, so a thief that loaded an old ring
// can still read from it (its compare-and-swap on top decides whether its copy counts).
//
// Orderings follow the C11 formulation of the algorithm (Le, Pop, Cohen, Zappa Nardelli, PPoPP 2013): release
// stores of bottom and of the ring pointer by the owner; thieves read top, fence (seq_cst), read bottom and the
// ring pointer with acquire; every compare-and-swap on top is seq_cst.
//
// Two choices keep a task from ever being taken twice:
//   - the owner's pop issues the seq_cst fence on every call, also when many tasks remain;
//   - a batch steal claims its tasks one compare-and-swap at a time, re-reading bottom before each claim. A
//     single compare-and-swap over k slots cannot be made safe against an owner that pops concurrently at the
//     bottom: the owner, having read the old top, takes slots without a compare-and-swap as long as it sees
//     more than one task, and may already hold slots the batch copied.
// Slot words are read and written with relaxed atomic accesses: a thief may copy a slot that the owner is
// overwriting after a wrap, and then discards the copy when its compare-and-swap fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "runtime/palvar/detail/raw_lock.hpp"
#include "runtime/palvar/task.hpp"

namespace palvar {

class ChaseLevDeque {
 public:
  static constexpr std::uint64_t kInitialCapacity = 256;
  static constexpr std::uint32_t kMaxBatch = 16;

  enum class StealStatus : std::uint8_t { Empty, Success, LostRace };

  struct StealResult {
    StealStatus status;
    Task task;  // valid when status == Success
  };

  struct BatchResult {
    StealStatus status;
    std::uint32_t count;  // tasks written to the caller's batch, oldest first (1 to 16 on Success)
  };

  // A ring that cannot be allocated raises detail::RecordAllocationFailed (nothing is left allocated).
  explicit ChaseLevDeque(std::uint64_t capacity = kInitialCapacity);
  ~ChaseLevDeque();  // drops every queued task (its drop function) and frees every ring
  ChaseLevDeque(const ChaseLevDeque&) = delete;
  ChaseLevDeque& operator=(const ChaseLevDeque&) = delete;

  // Owner only. Grows the ring first when it already holds capacity - 1 tasks (a ring that cannot grow ends the
  // process with the allocation report).
  void push(const Task& task);
  // Owner only. The newest task; none when empty or when a thief won the last task.
  std::optional<Task> pop() noexcept;
  // Any thread. The oldest task, empty, or lost race (the compare-and-swap on top failed: retry).
  StealResult steal() noexcept;
  // Any thread. Up to max(1, n / 2) (at most 16) of the oldest tasks, n the count seen at the start.
  // Lost race only when not even the first task could be claimed.
  BatchResult steal_batch(Task (&batch)[kMaxBatch]) noexcept;

  // Snapshot of bottom - top (a hint under concurrency; exact for the owner when nobody steals).
  std::int64_t len() const noexcept {
    return bottom_.load(std::memory_order_relaxed) - top_.load(std::memory_order_relaxed);
  }
  std::uint64_t capacity() const noexcept { return buffer_.load(std::memory_order_relaxed)->capacity; }
  std::int64_t bottom() const noexcept { return bottom_.load(std::memory_order_relaxed); }
  std::int64_t top() const noexcept { return top_.load(std::memory_order_relaxed); }
  std::size_t retired_count() const noexcept { return retired_.size(); }

  // The capacity growth doubles `capacity` to, with its two invariant failures:
  // "assertion failed: capacity.is_power_of_two()" when the doubling overflows, and
  // "invariant: deque capacity has a valid allocation layout" when the ring's byte size is not representable.
  static std::uint64_t grown_capacity(std::uint64_t capacity);

 private:
  struct Ring {
    std::uint64_t* words;  // capacity slots of 16 words
    std::uint64_t capacity;
    std::uint64_t mask;
  };

  static Ring* new_ring(std::uint64_t capacity);
  static void free_ring(Ring* ring);
  static void store_slot(Ring* ring, std::int64_t index, const Task& task) noexcept;
  static Task load_slot(const Ring* ring, std::int64_t index) noexcept;
  Ring* grow(Ring* old, std::int64_t bottom, std::int64_t top);

  alignas(64) std::atomic<std::int64_t> bottom_{0};
  alignas(64) std::atomic<std::int64_t> top_{0};
  alignas(64) std::atomic<Ring*> buffer_;
  detail::RawLock retired_lock_;
  std::vector<Ring*, dwellmire::StdAllocator<Ring*>> retired_;
};

}  // namespace palvar
