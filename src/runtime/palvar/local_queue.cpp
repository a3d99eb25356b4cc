#include "runtime/palvar/local_queue.hpp"

#include <string>

#include "base/failure.hpp"

namespace palvar {
namespace {

[[noreturn]] void bad_priority(std::uint8_t tag) {
  orlix::invariant_failure("index out of bounds: the len is 4 but the index is " + std::to_string(tag));
}

}  // namespace

std::optional<Task> LocalQueue::pop() noexcept {
  if (pending() == 0) return std::nullopt;
  for (int p = kPriorities - 1; p >= 0; --p) {
    for (;;) {
      auto r = deques_[p].steal();
      if (r.status == ChaseLevDeque::StealStatus::LostRace) continue;
      if (r.status == ChaseLevDeque::StealStatus::Empty) break;
      add_pending(-1);
      return r.task;
    }
  }
  auto entry = admission_.pop();
  if (!entry || entry->priority == AdmissionQueue::kEmptyTag) return std::nullopt;
  add_pending(-1);
  return entry->task;
}

std::optional<Task> LocalQueue::pop_own() noexcept {
  for (int p = kPriorities - 1; p >= 0; --p) {
    if (auto task = deques_[p].pop()) {
      add_pending(-1);
      return task;
    }
  }
  return std::nullopt;
}

void LocalQueue::drain_admission() {
  while (auto entry = admission_.pop()) {
    if (entry->priority == AdmissionQueue::kEmptyTag) break;
    if (entry->priority >= kPriorities) {
      // Keep the task's obligation even on this path: it is released, not lost.
      entry->task.drop(&entry->task);
      bad_priority(entry->priority);
    }
    deques_[entry->priority].push(entry->task);
  }
}

std::optional<Task> LocalQueue::steal_batch_from(LocalQueue& victim) {
  if (victim.pending() == 0) return std::nullopt;

  Task batch[ChaseLevDeque::kMaxBatch];
  for (int p = kPriorities - 1; p >= 0; --p) {
    for (;;) {
      auto r = victim.deques_[p].steal_batch(batch);
      if (r.status == ChaseLevDeque::StealStatus::LostRace) continue;
      if (r.status == ChaseLevDeque::StealStatus::Empty) break;
      std::uint32_t k = r.count;
      std::uint32_t i = 1;
      try {
        for (; i < k; ++i) deques_[p].push(batch[i]);
      } catch (...) {
        // Tasks not yet handed over are released, so their obligations (latch count-downs) still happen.
        for (std::uint32_t j = i; j < k; ++j) batch[j].drop(&batch[j]);
        batch[0].drop(&batch[0]);
        throw;
      }
      if (k > 1) add_pending(static_cast<std::int64_t>(k) - 1);
      victim.add_pending(-static_cast<std::int64_t>(k));
      return batch[0];
    }
  }

  auto first = victim.admission_.pop();
  if (!first || first->priority == AdmissionQueue::kEmptyTag) return std::nullopt;
  std::int64_t extras = 0;
  for (int i = 1; i < kAdmissionBatch; ++i) {
    auto entry = victim.admission_.pop();
    if (!entry || entry->priority == AdmissionQueue::kEmptyTag) break;
    if (entry->priority >= kPriorities) {
      entry->task.drop(&entry->task);
      bad_priority(entry->priority);
    }
    deques_[entry->priority].push(entry->task);
    ++extras;
  }
  if (extras != 0) add_pending(extras);
  victim.add_pending(-(extras + 1));
  return first->task;
}

}  // namespace palvar
