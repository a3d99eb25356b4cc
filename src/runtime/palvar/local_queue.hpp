// LocalQueue: the queue set of one worker.
//
// It holds the worker's admission ring and four Chase-Lev deques, one per priority level 0 to 3 (3 is served
// first), with a pending count: the tasks held in the ring and the deques together. The count is a hint that
// may lag the queues (a submitter raises it after its enqueue, a thief moves counts between sets); it lets idle
// workers and thieves skip empty sets without touching their queues.
//
// Only the owning worker pushes into and pops from the bottom of its deques; every other access is a steal.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "runtime/palvar/admission_queue.hpp"
#include "runtime/palvar/chase_lev.hpp"
#include "runtime/palvar/task.hpp"

namespace palvar {

class LocalQueue {
 public:
  static constexpr int kPriorities = 4;
  // Tasks an idle worker takes from an admission ring in one visit: one to run and fifteen for its deques.
  static constexpr int kAdmissionBatch = 16;

  LocalQueue() = default;
  LocalQueue(const LocalQueue&) = delete;
  LocalQueue& operator=(const LocalQueue&) = delete;

  // A task for a thread that helps while it waits on a latch: none at once when the pending count is 0;
  // otherwise the oldest task of the highest non-empty priority (taken at the stealing end, retrying lost
  // races), else the oldest admission entry.
  std::optional<Task> pop() noexcept;

  // Owner: the newest task of its deques, priority 3 first. Lowers the pending count for a task taken.
  std::optional<Task> pop_own() noexcept;

  // Owner: moves every admission entry into the deque of its priority. The pending count does not change.
  void drain_admission();

  // Run by the owner of `this` (the thief) against `victim`: one task to run now; the rest of the batch goes
  // into the thief's own deques (see the steal rules in local_queue.cpp).
  std::optional<Task> steal_batch_from(LocalQueue& victim);

  std::int64_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  void add_pending(std::int64_t n) noexcept { pending_.fetch_add(n, std::memory_order_acq_rel); }

  AdmissionQueue& admission() noexcept { return admission_; }
  const AdmissionQueue& admission() const noexcept { return admission_; }
  ChaseLevDeque& deque(int priority) noexcept { return deques_[priority]; }

 private:
  alignas(64) std::atomic<std::int64_t> pending_{0};
  AdmissionQueue admission_;
  ChaseLevDeque deques_[kPriorities];
};

}  // namespace palvar
