// Worker threads: start-up of an executor's workers and the loop each of them runs.
#include <bit>
#include <new>
#include <string>

#include "base/failure.hpp"
#include "platform/clock.hpp"
#include "platform/cpu.hpp"
#include "platform/thread.hpp"
#include "platform/topology.hpp"
#include "runtime/palvar/detail/maintenance.hpp"
#include "runtime/palvar/detail/node_table.hpp"
#include "runtime/palvar/detail/records.hpp"
#include "runtime/palvar/executor.hpp"

namespace palvar {

namespace detail {

namespace {
thread_local std::uint64_t tls_steal_state = 0;
}  // namespace

// xorshift64 (13, 7, 17); a thread's first draw starts from the address of its state plus one, an odd value
// that differs between threads.
std::uint64_t next_steal_random() noexcept {
  std::uint64_t x = tls_steal_state;
  if (x == 0) x = reinterpret_cast<std::uintptr_t>(&tls_steal_state) + 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  tls_steal_state = x;
  return x;
}

}  // namespace detail

std::optional<Task> ExecutorCore::steal_pass(std::uint64_t me, bool same_node_only) {
  const std::uint64_t n = worker_count_;
  if (n < 2) return std::nullopt;
  const std::optional<std::uint64_t> my_node = node_table_[me];
  if (same_node_only && !my_node) return std::nullopt;
  const std::uint64_t x = detail::next_steal_random();
  LocalQueue& own = workers_[me].queue;
  for (std::uint64_t k = 0; k < n; ++k) {
    std::uint64_t v = (x + k) % n;
    if (v == me) continue;
    if (same_node_only && node_table_[v] != my_node) continue;
    if (auto task = own.steal_batch_from(workers_[v].queue)) return task;
    if (workers_[v].slot_full())
      if (auto task = workers_[v].take_slot(false)) return task;
  }
  return std::nullopt;
}

// One pass over the work sources, cache-hot first: own slot, own deques (newest first), own admission ring
// moved into the deques, then other workers (same NUMA node first).
std::optional<Task> ExecutorCore::find_task(std::uint64_t me) {
  Worker& w = workers_[me];
  if (auto task = w.take_slot(true)) return task;
  if (w.queue.pending() != 0) {
    if (auto task = w.queue.pop_own()) return task;
    w.queue.drain_admission();
    if (auto task = w.queue.pop_own()) return task;
  }
  if (node_table_[me])
    if (auto task = steal_pass(me, true)) return task;
  return steal_pass(me, false);
}

void worker_thread_main(std::shared_ptr<ExecutorCore> core_ref, std::uint64_t index) {
  ExecutorCore& core = *core_ref;
  WorkerIdentity& identity = worker_identity();
  identity.is_worker = 1;
  identity.index = index;
  Worker& me = core.worker(index);
  me.handle_set.store(true, std::memory_order_release);

  const std::uint64_t n = core.worker_count_;
  const std::uint64_t idle_mask = std::uint64_t{1} << (index % 64);
  auto& idle_word = core.idle_[index / 64].bits;
  detail::IdleMaintenance maintenance;

  auto shutdown_drained = [&] { return core.is_shut_down() && core.queued_.load(std::memory_order_seq_cst) == 0; };

  for (;;) {
    if (auto task = core.find_task(index)) {
      core.run_task(index, *task);
      continue;
    }

    if (shutdown_drained()) break;

    bool found = false;
    for (std::uint32_t spin = 0; spin < ExecutorCore::kIdleSpins && !found; ++spin) {
      orlix::platform::cpu_pause();
      if (me.queue.pending() != 0 || me.slot_full() || shutdown_drained()) {
        found = true;
        break;
      }
      // After each pause the processor goes to any thread waiting for it (the caller's serial work between two
      // parallel calls, where the process has fewer processors than threads, or another process): a spinning
      // worker would otherwise hold it for its whole time slice. A pause takes about 12 ns here, so the 8,192
      // spins alone end after 0.1 ms, before the gaps of a training step's serial work between its parallel calls
      // (attention, optimiser, element-wise sums: up to a few milliseconds), and every call after a gap paid for
      // waking its workers; with the offers the spin lasts about 2 ms when nothing else wants the processor.
      orlix::platform::yield_now();
      if (spin % 32 == 0) {
        const std::uint64_t x = detail::next_steal_random();
        const std::uint64_t probes = n < 8 ? n : 8;
        for (std::uint64_t k = 0; k < probes; ++k) {
          std::uint64_t v = (x + k) % n;
          if (v == index) continue;
          if (core.workers_[v].queue.pending() != 0 || core.workers_[v].slot_full()) {
            found = true;
            break;
          }
        }
      }
    }
    if (found) continue;

    maintenance.run_if_due();

    // The worker's half of the pair that prevents a lost wake-up (see ExecutorCore::queued_): the idle bit is set
    // (seq_cst) before `queued` is read (seq_cst); submitters raise `queued` before they scan the idle set. So
    // either this worker sees the new task and does not sleep, or the submitter sees the bit and unparks it.
    // The bit is set again before every sleep: a submitter that claimed it (cleared it) and woke this worker
    // may find its task already taken by another, and a worker that went back to sleep without its bit would
    // be invisible to the next submissions (the idle set must show every parked worker).
    for (;;) {
      idle_word.fetch_or(idle_mask, std::memory_order_seq_cst);
      if (core.queued_.load(std::memory_order_seq_cst) != 0 || core.is_shut_down()) break;
      me.parker.park();
    }
    idle_word.fetch_and(~idle_mask, std::memory_order_seq_cst);
  }
  // Leaving releases this thread's reference to the core (and with it, possibly, the last one).
}

orlix::Expected<std::shared_ptr<ExecutorCore>, ExecutorError> Executor::spawn_workers(std::uint64_t count,
                                                                                     const std::string& prefix) {
  const std::uint64_t n = count < 1 ? 1 : count;
  // Whatever fails, the workers already started would otherwise park for ever holding the core: they are
  // stopped and joined, and the core with its rings is freed with the last reference, before the error returns.
  std::shared_ptr<ExecutorCore> core;
  const auto stop_started = [&core] {
    if (core) core->shutdown();
    core.reset();
  };
  try {
    core = std::allocate_shared<ExecutorCore>(detail::RecordAllocator<ExecutorCore>(), ExecutorCore::PrivateTag{}, n,
                                              detail::worker_node_table(n));
    // The threads started below inherit this thread's affinity.
    core->processors_ = orlix::platform::processor_count();
    {
      detail::RawLockGuard joins(core->join_lock_);
      core->join_handles_.reserve(n);
    }
    const std::size_t stack = orlix::platform::min_stack_size();
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string name = prefix + "-" + std::to_string(i);
      auto handle = orlix::platform::spawn_thread(std::move(name), stack, [core, i] { worker_thread_main(core, i); });
      if (!handle) {
        stop_started();
        return orlix::Unexpected(ExecutorError::of(ExecutorError::Kind::ThreadPoolCreationFailed));
      }
      detail::RawLockGuard joins(core->join_lock_);
      core->join_handles_.push_back(std::move(handle).value());  // reserved: no allocation
    }
  } catch (const detail::RecordAllocationFailed& failed) {
    stop_started();
    return orlix::Unexpected(ExecutorError::memory_exhausted(failed.bytes()));
  } catch (const std::bad_alloc&) {
    // A name, the start block of a thread or the node table (the C library's allocator, which does not say
    // how much it was asked for).
    stop_started();
    return orlix::Unexpected(ExecutorError::resource_exhausted("memory allocation failed"));
  }
  // Start-up handshake: a submission right after construction must be able to wake its target.
  for (std::uint64_t i = 0; i < n; ++i)
    while (!core->workers_[i].handle_set.load(std::memory_order_acquire)) orlix::platform::yield_now();
  return core;
}

// --- the handle ------------------------------------------------------------------------------------------------

Executor::Executor(ExecutorConfig config, std::shared_ptr<ExecutorCore> core,
                   std::unique_ptr<std::atomic<bool>> stopped) noexcept
    : config_(std::move(config)), core_(std::move(core)), stopped_(std::move(stopped)) {}

orlix::Expected<Executor, ExecutorError> Executor::build(ExecutorConfig config) {
  // The flag comes first: once the workers run, nothing may fail before the handle that stops them exists.
  std::unique_ptr<std::atomic<bool>> stopped(new (std::nothrow) std::atomic<bool>(false));
  if (!stopped) return orlix::Unexpected(ExecutorError::resource_exhausted("memory allocation failed"));
  auto core = spawn_workers(config.worker_count, config.thread_name_prefix);
  if (!core) return orlix::Unexpected(std::move(core).error());
  return Executor(std::move(config), std::move(core).value(), std::move(stopped));
}

orlix::Expected<Executor, ExecutorError> Executor::with_worker_count(std::uint64_t workers, std::uint64_t secondary) {
  ExecutorConfig config = ExecutorConfig::default_config();
  config.worker_count = workers;
  config.secondary_thread_count = secondary;
  return build(std::move(config));
}

void Executor::stop() noexcept {
  if (!core_) return;
  set_stopped();
  core_->shutdown();
  core_.reset();
}

Executor& Executor::operator=(Executor&& other) noexcept {
  if (this != &other) {
    stop();
    config_ = std::move(other.config_);
    core_ = std::move(other.core_);
    stopped_ = std::move(other.stopped_);
  }
  return *this;
}

Executor::~Executor() { stop(); }

}  // namespace palvar
