// The executor: one operating-system thread per worker, each with a one-task slot and a queue set, sharing one
// `ExecutorCore`.
//
// Data model:
//   - `ExecutorCore`: the shared state of one executor (counters, shutdown flag, worker table, idle set, NUMA
//     node table, join handles). Held by the `Executor` handle and by every worker thread; it outlives the
//     handle until the last worker has exited.
//   - `Worker`: per worker, its `TaskSlot` (one task handed directly to the worker by itself), its parker (the
//     futex word it sleeps on while idle) and its `LocalQueue` (admission ring and four Chase-Lev deques).
//   - `Executor`: the handle `Executor::build` returns; dropping it stops the executor and joins its workers.
//
// Flow of a task: `submit_job` counts it in `queued`, places it in the target worker's slot (only when the
// submitter is that worker) or admission ring, and wakes a parked worker; a worker takes it from its slot, its
// deques, its ring or by stealing from another worker; `run_task` moves it from `queued` to `running`, runs it
// and counts it completed or failed. Idle workers spin 8,192 pause hints and then park, but never while any
// task is queued and not started.
//
// `shutdown` is irreversible: the flag is set once, parked workers are woken, every queued task still runs, and
// the workers exit and are joined. Later submissions fail with `ShuttingDown`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.hpp"
#include "platform/thread.hpp"
#include "runtime/palvar/detail/raw_lock.hpp"
#include "runtime/palvar/errors.hpp"
#include "runtime/palvar/latch.hpp"
#include "runtime/palvar/local_queue.hpp"
#include "runtime/palvar/task.hpp"
#include "runtime/palvar/thread_state.hpp"

namespace palvar {

// Settings of an executor. Only the worker count and the thread-name prefix are read.
struct ExecutorConfig {
  std::string thread_name_prefix = "palvar-worker";
  std::uint64_t worker_count = 1;
  // The second thread count of the settings record: processors / 4, at least 1. Kept, read by nothing.
  std::uint64_t secondary_thread_count = 1;

  // Defaults for a machine with `processors` processors (0 reads as 1).
  static ExecutorConfig for_processor_count(std::uint64_t processors);
  // Defaults for this machine.
  static ExecutorConfig default_config();
};

// A worker's parker: 0 empty, 1 notified, 0xFFFFFFFF parked. `unpark` before `park` makes the next park return
// at once; a park may also return spuriously, so callers re-check their condition.
class Parker {
 public:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kNotified = 1;
  static constexpr std::uint32_t kParked = 0xFFFF'FFFFu;

  void park() noexcept;
  void unpark() noexcept;
  std::uint32_t state() const noexcept { return state_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint32_t> state_{kEmpty};
};

// The one-task slot of a worker: Empty, then Busy while its owner writes a task into it, Full once the task can
// be taken; a taker moves it Full -> Busy (its owner) or Full -> Stolen (any other thread) while it copies the
// task out, then back to Empty.
enum class SlotState : std::uint8_t { Empty = 0, Busy = 1, Full = 2, Stolen = 3 };

struct alignas(64) Worker {
  Task slot;
  std::atomic<SlotState> slot_state{SlotState::Empty};
  std::atomic<bool> handle_set{false};  // set once by the worker thread at start; nobody can wake it before
  Parker parker;
  LocalQueue queue;
  // This worker's share of the executor's task counters. Only this worker writes them, so running a task
  // costs no contended line; the executor's totals are their sums.
  struct alignas(64) Counters {
    std::atomic<std::uint64_t> running{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> failed{0};
  } counters;

  // Takes the slot's task if it is full: the owner moves it Full -> Busy -> Empty, any other thread
  // Full -> Stolen -> Empty.
  std::optional<Task> take_slot(bool owner) noexcept;
  bool slot_full() const noexcept { return slot_state.load(std::memory_order_acquire) == SlotState::Full; }
};

class ExecutorCore {
 public:
  // Worker passes that find nothing before a worker parks.
  static constexpr std::uint32_t kIdleSpins = 8'192;
  // Fruitless passes of a helping join before its bounded sleep, and the length of that sleep.
  static constexpr std::uint32_t kJoinSpins = 64;
  static constexpr std::uint64_t kJoinSleepNs = 50'000;
  // Idle workers run their allocator maintenance at most this often.
  static constexpr std::uint64_t kMaintenanceIntervalNs = 500'000'000;

  ~ExecutorCore();

  // Hands one task to a worker (the task is consumed in every case: placed on success, dropped on failure).
  // Errors: `ShuttingDown` once shut down; `ResourceExhausted` "worker {} scheduler admission queue is full".
  orlix::Expected<void, ExecutorError> submit_job(const Task& task);
  // `count` tasks in one burst, as `count` calls of `submit_job` from this thread with no task started in
  // between. Every task is consumed: on an error the task that failed and every later one are dropped, the
  // earlier ones stay placed.
  orlix::Expected<void, ExecutorError> submit_jobs(const Task* tasks, std::uint64_t count);

  // Before a burst of `count` submissions from this thread: asks in write mode for the next admission slot of
  // the workers the round-robin counter points at next, so that those misses overlap instead of coming one per
  // submission. A hint only: it changes no state.
  void prepare_submissions(std::uint64_t count) noexcept;

  // Returns when the latch's pending count is 0. On a worker thread it runs queued tasks meanwhile; on any other
  // thread it is `CountLatch::wait`.
  void join_latch(CountLatch& latch);

  // Unparks worker `target` and, with two or more workers, worker (target + offset) mod n; returns how many
  // workers it addressed. An index outside the table is an invariant failure.
  std::uint32_t wake_worker(std::uint64_t target, std::uint64_t offset);

  // Stops the executor for good and joins every worker thread, the last started first. Safe to call more than
  // once and from several threads; must not be called from one of its own workers.
  void shutdown();

  bool is_shut_down() const noexcept { return shutdown_flag_.load(std::memory_order_acquire) != 0; }
  std::uint64_t worker_count() const noexcept { return worker_count_; }
  // Whether the workers were started on a thread that could run on one processor only: they inherited that
  // affinity, so none of them can run while the thread that hands them work holds the processor. A core
  // without threads, and one whose starting thread could run on two or more processors (or could not tell),
  // answers false.
  bool on_one_processor() const noexcept { return processors_ == 1; }
  Worker& worker(std::uint64_t index);
  std::optional<std::uint64_t> worker_node(std::uint64_t index) const;

  std::uint64_t queued() const noexcept { return queued_.load(std::memory_order_acquire); }
  std::uint64_t running() const noexcept { return sum_counter(&Worker::Counters::running); }
  std::uint64_t completed() const noexcept { return sum_counter(&Worker::Counters::completed); }
  std::uint64_t failed() const noexcept { return sum_counter(&Worker::Counters::failed); }
  bool idle_bit(std::uint64_t index) const noexcept;
  // Workers whose idle bit is set and whose parker is parked: the ones asleep right now.
  std::uint64_t parked_workers() const noexcept;

  // Test support: a core with `workers` worker records and no threads. Nothing runs its tasks and unparks
  // address nobody, so placement can be observed; its idle bits can be set by hand.
  static std::shared_ptr<ExecutorCore> create_without_threads(std::uint64_t workers);
  void set_idle_bit_for_testing(std::uint64_t index) noexcept;

 private:
  friend class Executor;
  friend void worker_thread_main(std::shared_ptr<ExecutorCore> core, std::uint64_t index);
  struct PrivateTag {};

 public:
  ExecutorCore(PrivateTag, std::uint64_t workers, std::vector<std::optional<std::uint64_t>> nodes);

 private:
  // Runs one task with the counter bookkeeping (also used by helping joins).
  void run_task(std::uint64_t worker_index, Task task) noexcept;
  std::optional<Task> find_task(std::uint64_t me);
  void unpark(std::uint64_t index) noexcept;
  // The wake step of a submission: claim the lowest parked worker of the idle set, else wake by `prev`.
  void wake_after_submit(std::uint64_t target, std::uint64_t prev);
  std::optional<Task> steal_pass(std::uint64_t me, bool same_node_only);
  std::optional<Task> join_steal_pass(std::uint64_t me);
  std::uint64_t sum_counter(std::atomic<std::uint64_t> Worker::Counters::*counter) const noexcept;

  struct alignas(64) IdleWord {
    std::atomic<std::uint64_t> bits{0};
  };

  // Tasks handed in and not yet started, on a cache line of its own (running, completed and failed tasks are
  // counted per worker).
  //
  // No wake-up is lost between a submission and a worker going to sleep because of two sequentially
  // consistent pairs, one on each side, over the same two locations (`queued_` and the worker's bit in `idle_`):
  //   submitter (submit_jobs, wake_after_submit): queued_.fetch_add(seq_cst), then idle_[w].bits.load(seq_cst);
  //   worker (worker_thread_main):                idle_[w].bits.fetch_or(seq_cst), then queued_.load(seq_cst).
  // All four lie in one total order, so at least one side reads the other's write: either the worker sees the
  // raised count and does not park, or the submitter sees the idle bit, claims it and unparks the worker (whose
  // parker keeps a notification that arrives before the park). Weakening either pair to acquire/release would
  // allow both reads to miss (a store followed by a load of another location may be reordered).
  alignas(64) std::atomic<std::uint64_t> queued_{0};
  alignas(64) std::atomic<std::uint8_t> shutdown_flag_{0};

  detail::RawLock join_lock_;
  std::vector<orlix::platform::JoinHandle> join_handles_;

  std::uint64_t worker_count_;
  std::uint64_t processors_ = 0;  // processors the starting thread could run on; 0 when unknown
  Worker* workers_;  // worker_count_ records, from the runtime's allocator
  std::uint64_t idle_word_count_;
  IdleWord* idle_;
  std::vector<std::optional<std::uint64_t>> node_table_;
  detail::RawLock shutdown_lock_;
};

// The executor handle.
class Executor {
 public:
  // Starts the workers of `config`. Errors: `ThreadPoolCreationFailed` when a thread cannot be started;
  // `ResourceExhausted` "memory allocation of {} bytes failed" when a record of the executor (its core, worker
  // table, queue rings) cannot be allocated, "memory allocation failed" when the C library's allocator refuses
  // (thread names and start blocks). In every case the workers already started are stopped and joined and
  // everything allocated is freed before the error returns, so a later build can try again.
  static orlix::Expected<Executor, ExecutorError> build(ExecutorConfig config);
  // The default settings with `worker_count` := workers and the second count := secondary, then `build`.
  static orlix::Expected<Executor, ExecutorError> with_worker_count(std::uint64_t workers, std::uint64_t secondary);

  // Builds the per-worker records and the core and starts the threads, named "<prefix>-<index>", with the
  // runtime's standard stack reservation. Returns only after every worker has published its handle. Errors
  // as for `build`.
  static orlix::Expected<std::shared_ptr<ExecutorCore>, ExecutorError> spawn_workers(std::uint64_t count,
                                                                                     const std::string& prefix);

  Executor(Executor&&) noexcept = default;
  Executor& operator=(Executor&&) noexcept;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Sets `stopped`, shuts the core down and joins its workers.
  ~Executor();

  ExecutorCore& core() const noexcept { return *core_; }
  const std::shared_ptr<ExecutorCore>& core_ptr() const noexcept { return core_; }
  const ExecutorConfig& config() const noexcept { return config_; }
  bool stopped() const noexcept { return stopped_->load(std::memory_order_acquire); }
  void set_stopped() noexcept { stopped_->store(true, std::memory_order_release); }

  // The named entry points, taking the core explicitly.
  static orlix::Expected<void, ExecutorError> submit_job(ExecutorCore& core, const Task& task) {
    return core.submit_job(task);
  }
  static void join_latch(ExecutorCore& core, CountLatch& latch) { core.join_latch(latch); }

 private:
  Executor(ExecutorConfig config, std::shared_ptr<ExecutorCore> core,
           std::unique_ptr<std::atomic<bool>> stopped) noexcept;
  void stop() noexcept;

  ExecutorConfig config_;
  std::shared_ptr<ExecutorCore> core_;
  std::unique_ptr<std::atomic<bool>> stopped_;
};

// The calling thread's round-robin submission counter (shared by every executor the thread submits to).
std::uint64_t& submit_counter() noexcept;

// The body of a worker thread; returns only after shutdown with nothing queued.
void worker_thread_main(std::shared_ptr<ExecutorCore> core, std::uint64_t index);

}  // namespace palvar
