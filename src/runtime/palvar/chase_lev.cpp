#include "runtime/palvar/chase_lev.hpp"

#include <atomic>
#include <cstring>

#include "base/failure.hpp"
#include "runtime/palvar/detail/records.hpp"

namespace palvar {
namespace {

constexpr std::size_t kSlotWords = sizeof(Task) / sizeof(std::uint64_t);
constexpr std::size_t kSlotAlign = 64;
constexpr std::uint64_t kCapacityLimit = std::uint64_t{1} << 56;  // capacity * 128 bytes must fit in 63 bits

}  // namespace

std::uint64_t ChaseLevDeque::grown_capacity(std::uint64_t capacity) {
  std::uint64_t next = capacity * 2;
  if (next == 0 || (next & (next - 1)) != 0) orlix::invariant_failure("assertion failed: capacity.is_power_of_two()");
  if (next >= kCapacityLimit) orlix::invariant_failure("invariant: deque capacity has a valid allocation layout");
  return next;
}

ChaseLevDeque::Ring* ChaseLevDeque::new_ring(std::uint64_t capacity) {
  std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(Task);
  void* words = detail::allocate_record_or_throw(bytes, kSlotAlign);
  void* desc = detail::allocate_record(sizeof(Ring), alignof(Ring));
  if (desc == nullptr) {
    detail::free_record(words, bytes, kSlotAlign);
    throw detail::RecordAllocationFailed(sizeof(Ring));
  }
  return new (desc) Ring{static_cast<std::uint64_t*>(words), capacity, capacity - 1};
}

void ChaseLevDeque::free_ring(Ring* ring) {
  if (ring->capacity >= kCapacityLimit)
    orlix::invariant_failure("invariant: allocated deque capacity retains a valid layout");
  detail::free_record(ring->words, static_cast<std::size_t>(ring->capacity) * sizeof(Task), kSlotAlign);
  detail::free_record(ring, sizeof(Ring), alignof(Ring));
}

void ChaseLevDeque::store_slot(Ring* ring, std::int64_t index, const Task& task) noexcept {
  std::uint64_t words[kSlotWords];
  std::memcpy(words, &task, sizeof(Task));
  std::uint64_t* slot = ring->words + (static_cast<std::uint64_t>(index) & ring->mask) * kSlotWords;
  for (std::size_t i = 0; i < kSlotWords; ++i) std::atomic_ref<std::uint64_t>(slot[i]).store(words[i], std::memory_order_relaxed);
}

Task ChaseLevDeque::load_slot(const Ring* ring, std::int64_t index) noexcept {
  std::uint64_t words[kSlotWords];
  std::uint64_t* slot = ring->words + (static_cast<std::uint64_t>(index) & ring->mask) * kSlotWords;
  for (std::size_t i = 0; i < kSlotWords; ++i) words[i] = std::atomic_ref<std::uint64_t>(slot[i]).load(std::memory_order_relaxed);
  Task task;
  std::memcpy(&task, words, sizeof(Task));
  return task;
}

ChaseLevDeque::ChaseLevDeque(std::uint64_t capacity) : buffer_(new_ring(capacity)) {}

ChaseLevDeque::~ChaseLevDeque() {
  Ring* ring = buffer_.load(std::memory_order_relaxed);
  if (ring != nullptr) {
    std::int64_t t = top_.load(std::memory_order_relaxed);
    std::int64_t b = bottom_.load(std::memory_order_relaxed);
    for (std::int64_t i = t; i < b; ++i) {
      Task task = load_slot(ring, i);
      task.drop(&task);
    }
    free_ring(ring);
  }
  // Growth never fails while holding the lock (allocation failure ends the process), so poisoning here would
  // mean the retired list itself cannot be trusted.
  if (retired_lock_.poisoned()) orlix::invariant_failure("retired array mutex poisoned during deque drop");
  for (Ring* old : retired_) free_ring(old);
}

ChaseLevDeque::Ring* ChaseLevDeque::grow(Ring* old, std::int64_t bottom, std::int64_t top) {
  const std::uint64_t capacity = grown_capacity(old->capacity);
  Ring* ring;
  try {
    ring = new_ring(capacity);
  } catch (const detail::RecordAllocationFailed& failed) {
    // A push has no way to hand its task back: a ring that cannot grow ends the process.
    orlix::allocation_failure_abort(failed.bytes());
  }
  for (std::int64_t i = top; i < bottom; ++i) store_slot(ring, i, load_slot(old, i));
  buffer_.store(ring, std::memory_order_release);
  detail::RawLockGuard guard(retired_lock_);
  if (retired_lock_.poisoned()) orlix::invariant_failure("retired array mutex poisoned");
  retired_.push_back(old);
  return ring;
}

void ChaseLevDeque::push(const Task& task) {
  std::int64_t b = bottom_.load(std::memory_order_relaxed);
  std::int64_t t = top_.load(std::memory_order_acquire);
  Ring* ring = buffer_.load(std::memory_order_relaxed);
  if (b - t >= static_cast<std::int64_t>(ring->capacity) - 1) ring = grow(ring, b, t);
  store_slot(ring, b, task);
  bottom_.store(b + 1, std::memory_order_release);
}

std::optional<Task> ChaseLevDeque::pop() noexcept {
  // Only the owner adds at the bottom and thieves only raise the top, so a deque seen empty here stays empty
  // for this call: answer without the store and the fence.
  if (top_.load(std::memory_order_acquire) >= bottom_.load(std::memory_order_relaxed)) return std::nullopt;
  std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
  Ring* ring = buffer_.load(std::memory_order_relaxed);
  bottom_.store(b, std::memory_order_relaxed);
  // The fence orders the bottom store before the top read for every pop (see the header).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::int64_t t = top_.load(std::memory_order_relaxed);
  std::int64_t size = b - t;
  if (size < 0) {
    bottom_.store(b + 1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (size > 0) return load_slot(ring, b);
  // One task left: race the thieves for it on top.
  bool won = top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed);
  bottom_.store(b + 1, std::memory_order_relaxed);
  if (!won) return std::nullopt;
  return load_slot(ring, b);
}

ChaseLevDeque::StealResult ChaseLevDeque::steal() noexcept {
  std::int64_t t = top_.load(std::memory_order_acquire);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::int64_t b = bottom_.load(std::memory_order_acquire);
  if (b - t <= 0) return {StealStatus::Empty, {}};
  Ring* ring = buffer_.load(std::memory_order_acquire);
  Task task = load_slot(ring, t);
  if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
    return {StealStatus::LostRace, {}};
  return {StealStatus::Success, task};
}

ChaseLevDeque::BatchResult ChaseLevDeque::steal_batch(Task (&batch)[kMaxBatch]) noexcept {
  std::int64_t t = top_.load(std::memory_order_acquire);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::int64_t b = bottom_.load(std::memory_order_acquire);
  std::int64_t n = b - t;
  if (n <= 0) return {StealStatus::Empty, 0};
  std::int64_t k = n / 2 < 1 ? 1 : n / 2;
  if (k > static_cast<std::int64_t>(kMaxBatch)) k = kMaxBatch;

  std::uint32_t taken = 0;
  for (std::int64_t i = 0; i < k; ++i) {
    if (i > 0) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
      b = bottom_.load(std::memory_order_acquire);
      if (b - t <= 0) break;
    }
    Ring* ring = buffer_.load(std::memory_order_acquire);
    Task task = load_slot(ring, t);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) break;
    batch[taken++] = task;
    ++t;
  }
  if (taken == 0) return {StealStatus::LostRace, 0};
  return {StealStatus::Success, taken};
}

}  // namespace palvar
