#include "runtime/palvar/executor.hpp"

#include <bit>
#include <new>
#include <string>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "platform/cpu.hpp"
#include "platform/futex.hpp"
#include "platform/topology.hpp"
#include "runtime/palvar/detail/records.hpp"

namespace palvar {
namespace {

thread_local std::uint64_t tls_submit_counter = 0;

[[noreturn]] void index_out_of_bounds(std::uint64_t len, std::uint64_t index) {
  orlix::invariant_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                           std::to_string(index));
}

// An array of `count` records, each constructed by default; raises detail::RecordAllocationFailed, with nothing
// left allocated, when the array or a record's own rings cannot be had.
template <class T>
T* new_array(std::uint64_t count) {
  if (count > (static_cast<std::size_t>(-1) >> 1) / sizeof(T)) throw detail::RecordAllocationFailed(static_cast<std::size_t>(-1));
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
  T* array = static_cast<T*>(detail::allocate_record_or_throw(bytes, alignof(T)));
  std::uint64_t built = 0;
  try {
    for (; built < count; ++built) new (&array[built]) T();
  } catch (...) {
    while (built > 0) array[--built].~T();
    detail::free_record(array, bytes, alignof(T));
    throw;
  }
  return array;
}

template <class T>
void delete_array(T* array, std::uint64_t count) noexcept {
  for (std::uint64_t i = 0; i < count; ++i) array[i].~T();
  detail::free_record(array, static_cast<std::size_t>(count) * sizeof(T), alignof(T));
}

}  // namespace

std::uint64_t& submit_counter() noexcept { return tls_submit_counter; }

// --- settings --------------------------------------------------------------------------------------------------

ExecutorConfig ExecutorConfig::for_processor_count(std::uint64_t processors) {
  ExecutorConfig config;
  std::uint64_t n = processors == 0 ? 1 : processors;
  config.worker_count = n;
  config.secondary_thread_count = n / 4 < 1 ? 1 : n / 4;
  return config;
}

ExecutorConfig ExecutorConfig::default_config() {
  return for_processor_count(orlix::platform::processor_count());
}

// --- parker and slot -------------------------------------------------------------------------------------------

void Parker::park() noexcept {
  // Notified -> empty returns at once; empty -> parked sleeps.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  for (;;) {
    orlix::platform::futex_wait(state_, kParked);
    std::uint32_t expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    // Spurious: still parked.
  }
}

void Parker::unpark() noexcept {
  // A pending notification is left as it is: the exchange would only rewrite it, and it would pull the line
  // (shared with the slot that spinning threads poll) away from every cache holding it.
  if (state_.load(std::memory_order_relaxed) == kNotified) return;
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) orlix::platform::futex_wake_one(state_);
}

std::optional<Task> Worker::take_slot(bool owner) noexcept {
  // A failed compare-and-swap still takes the line exclusively; an empty slot is answered by a load.
  if (!slot_full()) return std::nullopt;
  SlotState expected = SlotState::Full;
  if (!slot_state.compare_exchange_strong(expected, owner ? SlotState::Busy : SlotState::Stolen,
                                          std::memory_order_acquire, std::memory_order_relaxed))
    return std::nullopt;
  Task task = slot;
  slot_state.store(SlotState::Empty, std::memory_order_release);
  return task;
}

// --- core ------------------------------------------------------------------------------------------------------

ExecutorCore::ExecutorCore(PrivateTag, std::uint64_t workers, std::vector<std::optional<std::uint64_t>> nodes)
    : worker_count_(workers < 1 ? 1 : workers), node_table_(std::move(nodes)) {
  node_table_.resize(worker_count_);
  idle_word_count_ = (worker_count_ + 63) / 64;
  workers_ = new_array<Worker>(worker_count_);
  try {
    idle_ = new_array<IdleWord>(idle_word_count_);
  } catch (...) {
    delete_array(workers_, worker_count_);
    throw;
  }
}

ExecutorCore::~ExecutorCore() {
  // A task left in a slot is released like the queued ones, so its obligations are met.
  for (std::uint64_t i = 0; i < worker_count_; ++i)
    if (auto task = workers_[i].take_slot(true)) task->drop(&*task);
  delete_array(workers_, worker_count_);
  delete_array(idle_, idle_word_count_);
  // Join handles still held (a thread that failed to start its siblings) are detached by their destructors.
}

std::shared_ptr<ExecutorCore> ExecutorCore::create_without_threads(std::uint64_t workers) {
  return std::allocate_shared<ExecutorCore>(dwellmire::StdAllocator<ExecutorCore>(), PrivateTag{}, workers,
                                            std::vector<std::optional<std::uint64_t>>{});
}

Worker& ExecutorCore::worker(std::uint64_t index) {
  if (index >= worker_count_) index_out_of_bounds(worker_count_, index);
  return workers_[index];
}

std::optional<std::uint64_t> ExecutorCore::worker_node(std::uint64_t index) const {
  if (index >= node_table_.size()) index_out_of_bounds(node_table_.size(), index);
  return node_table_[index];
}

bool ExecutorCore::idle_bit(std::uint64_t index) const noexcept {
  return (idle_[index / 64].bits.load(std::memory_order_acquire) >> (index % 64)) & 1;
}

void ExecutorCore::set_idle_bit_for_testing(std::uint64_t index) noexcept {
  idle_[index / 64].bits.fetch_or(std::uint64_t{1} << (index % 64), std::memory_order_seq_cst);
}

std::uint64_t ExecutorCore::parked_workers() const noexcept {
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < worker_count_; ++i)
    if (idle_bit(i) && workers_[i].parker.state() == Parker::kParked) ++n;
  return n;
}

void ExecutorCore::unpark(std::uint64_t index) noexcept {
  Worker& w = workers_[index];
  if (w.handle_set.load(std::memory_order_acquire)) w.parker.unpark();
}

std::uint32_t ExecutorCore::wake_worker(std::uint64_t target, std::uint64_t offset) {
  if (target >= worker_count_) index_out_of_bounds(worker_count_, target);
  unpark(target);
  if (worker_count_ < 2) return 1;
  // The sum wraps at 64 bits like every other worker-index computation here.
  unpark((target + offset) % worker_count_);
  return 2;
}

void ExecutorCore::wake_after_submit(std::uint64_t target, std::uint64_t prev) {
  const std::uint64_t n = worker_count_;
  // The submitter's half of the pair that prevents a lost wake-up (see `queued_`): `queued_` was raised with a
  // seq_cst increment before this seq_cst read of the idle bits.
  for (std::uint64_t w = 0; w < idle_word_count_; ++w) {
    std::uint64_t bits = idle_[w].bits.load(std::memory_order_seq_cst);
    while (bits != 0) {
      std::uint64_t bit = static_cast<std::uint64_t>(std::countr_zero(bits));
      std::uint64_t index = w * 64 + bit;
      if (index >= n) break;
      if (idle_[w].bits.compare_exchange_weak(bits, bits & ~(std::uint64_t{1} << bit), std::memory_order_seq_cst,
                                              std::memory_order_seq_cst)) {
        unpark(index);
        return;
      }
    }
  }
  if (prev == 0) {
    unpark(target);
  } else if (prev < n) {
    wake_worker(target, prev);
  } else {
    unpark((target + prev) % n);
  }
}

orlix::Expected<void, ExecutorError> ExecutorCore::submit_job(const Task& task) { return submit_jobs(&task, 1); }

orlix::Expected<void, ExecutorError> ExecutorCore::submit_jobs(const Task* tasks, std::uint64_t count) {
  auto drop_from = [&](std::uint64_t first) {
    for (std::uint64_t i = first; i < count; ++i) {
      Task dropped = tasks[i];
      dropped.drop(&dropped);
    }
  };
  if (count == 0) return {};
  if (is_shut_down()) {
    drop_from(0);
    return orlix::Unexpected(ExecutorError::of(ExecutorError::Kind::ShuttingDown));
  }

  const std::uint64_t n = worker_count_;
  // `queued` is raised once for the whole burst, and task i decides on the value it had plus i: the same
  // decisions as one submission after another with no task started in between. Deciding on the value the
  // increment returns saves a separate read of a line the workers keep changing.
  const std::uint64_t first_prev = queued_.fetch_add(count, std::memory_order_seq_cst);
  const WorkerIdentity& me = worker_identity();
  for (std::uint64_t i = 0; i < count; ++i) {
    const Task& task = tasks[i];
    const std::uint64_t prev = first_prev + i;
    std::uint64_t t;
    if (prev == 0 && running() < 2) {
      t = 1;  // a quiet executor always takes new work on worker 1
    } else {
      t = ++tls_submit_counter;
    }
    const std::uint64_t target = t % n;

    Worker& w = workers_[target];
    bool placed = false;
    if (me.is_worker != 0 && me.index == target) {
      SlotState expected = SlotState::Empty;
      if (w.slot_state.compare_exchange_strong(expected, SlotState::Busy, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        w.slot = task;
        w.slot_state.store(SlotState::Full, std::memory_order_release);
        placed = true;
      }
    }
    if (!placed) {
      if (!w.queue.admission().push(1, task)) {
        // This task and the rest of the burst were never placed.
        queued_.fetch_sub(count - i, std::memory_order_seq_cst);
        drop_from(i);
        return orlix::Unexpected(ExecutorError::admission_queue_full(target));
      }
      w.queue.add_pending(1);
    }

    wake_after_submit(target, prev);
  }
  return {};
}

void ExecutorCore::prepare_submissions(std::uint64_t count) noexcept {
  const std::uint64_t n = worker_count_;
  if (count > n) count = n;
  const std::uint64_t first = tls_submit_counter + 1;
  for (std::uint64_t k = 0; k < count; ++k) {
    const void* slot = workers_[(first + k) % n].queue.admission().next_push_slot();
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(slot)));
  }
}

std::uint64_t ExecutorCore::sum_counter(std::atomic<std::uint64_t> Worker::Counters::*counter) const noexcept {
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < worker_count_; ++i) total += (workers_[i].counters.*counter).load(std::memory_order_seq_cst);
  return total;
}

void ExecutorCore::run_task(std::uint64_t worker_index, Task task) noexcept {
  Worker::Counters& counters = workers_[worker_index].counters;
  counters.running.fetch_add(1, std::memory_order_seq_cst);
  queued_.fetch_sub(1, std::memory_order_seq_cst);
  task.drop = &task_drop_nothing;
  bool ok;
  try {
    ok = task.run(&task, static_cast<std::size_t>(worker_index));
  } catch (...) {
    // A run function that lets a failure escape is counted as failed; the worker stays in service so the
    // tasks queued behind it still run.
    ok = false;
  }
  (ok ? counters.completed : counters.failed).fetch_add(1, std::memory_order_seq_cst);
  counters.running.fetch_sub(1, std::memory_order_seq_cst);
}

void ExecutorCore::shutdown() {
  if (shutdown_flag_.exchange(1, std::memory_order_seq_cst) == 0) {
    for (std::uint64_t i = 0; i < worker_count_; ++i) unpark(i);
  }
  detail::RawLockGuard serial(shutdown_lock_);
  detail::RawLockGuard joins(join_lock_);
  while (!join_handles_.empty()) {
    orlix::platform::JoinHandle handle = std::move(join_handles_.back());
    join_handles_.pop_back();
    if (handle.joinable()) handle.join();
  }
}

// --- helping join ----------------------------------------------------------------------------------------------

namespace detail {
std::uint64_t next_steal_random() noexcept;
}

std::optional<Task> ExecutorCore::join_steal_pass(std::uint64_t me) {
  const std::uint64_t n = worker_count_;
  const std::uint64_t x = detail::next_steal_random();
  for (std::uint64_t k = 0; k < n; ++k) {
    std::uint64_t i = (x + k) % n;
    if (i == me) continue;
    if (auto task = workers_[i].queue.pop()) return task;
    if (workers_[i].slot_full())
      if (auto task = workers_[i].take_slot(false)) return task;
  }
  return std::nullopt;
}

void ExecutorCore::join_latch(CountLatch& latch) {
  if (!on_worker_thread() || latch.pending() == 0) {
    latch.wait();
    return;
  }
  const std::uint64_t me = worker_identity().index;
  if (me >= worker_count_) index_out_of_bounds(worker_count_, me);
  std::uint32_t spins = 0;
  for (;;) {
    if (latch.pending() == 0) {
      latch.wait();  // passes through the latch lock once
      return;
    }
    Worker& w = workers_[me];
    std::optional<Task> task = w.take_slot(true);
    if (!task) task = w.queue.pop();
    if (!task) task = join_steal_pass(me);
    if (task) {
      run_task(me, *task);
      spins = 0;
      continue;
    }
    if (spins < kJoinSpins) {
      ++spins;
      orlix::platform::cpu_pause();
      continue;
    }
    latch.wait_epoch_for(kJoinSleepNs);
    spins = 0;
  }
}

}  // namespace palvar
