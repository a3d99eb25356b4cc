#include "runtime/palvar/global.hpp"

#include <atomic>
#include <mutex>
#include <new>

#include "base/failure.hpp"
#include "platform/topology.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "runtime/palvar/partition_hook.hpp"

namespace palvar {
namespace {

std::atomic<PartitionHook> g_partition_hook{nullptr};
std::atomic<Executor*> g_executor{nullptr};
std::atomic<std::uint64_t> g_worker_override{0};
std::mutex g_init_mutex;

void global_executor_init() {
  std::uint64_t workers = g_worker_override.load(std::memory_order_acquire);
  if (workers == 0) workers = global_worker_count_for(orlix::platform::processor_count());
  auto built = Executor::with_worker_count(workers, 4);
  if (!built) orlix::expectation_failure("initialize global Palvar executor", built.error().diagnostic());
  // Lives until the process ends: workers may still be parked when static destructors run.
  auto* executor = new (std::nothrow) Executor(std::move(built).value());
  if (executor == nullptr) {
    // `built` still holds the handle, which stops and joins the workers as it goes; the cell stays empty.
    orlix::expectation_failure("initialize global Palvar executor",
                               ExecutorError::memory_exhausted(sizeof(Executor)).diagnostic());
  }
  install_partition_hook(&run_parts);
  g_executor.store(executor, std::memory_order_release);
}

struct PartBody {
  PartFn part;
  void* context;
  void operator()(std::uint64_t i) const { part(i, context); }
};

[[noreturn]] void driver_failure(const ExecutorError& error) {
  orlix::expectation_failure("Palvar executor failure in Sorbane parallel driver", error.diagnostic_with_cause());
}

}  // namespace

std::uint64_t global_worker_count_for(std::uint64_t processors) noexcept { return processors == 0 ? 4 : processors; }

void set_global_worker_count_for_testing(std::uint64_t workers) noexcept {
  g_worker_override.store(workers, std::memory_order_release);
}

Executor& global_executor() {
  Executor* e = g_executor.load(std::memory_order_acquire);
  if (e != nullptr) return *e;
  // A failed creation leaves the cell empty, so the next caller tries again.
  std::lock_guard<std::mutex> lock(g_init_mutex);
  e = g_executor.load(std::memory_order_acquire);
  if (e == nullptr) {
    global_executor_init();
    e = g_executor.load(std::memory_order_acquire);
  }
  return *e;
}

ExecutorCore& global_executor_core() { return global_executor().core(); }

bool global_executor_created() noexcept { return g_executor.load(std::memory_order_acquire) != nullptr; }

void shutdown_global_executor() {
  Executor& e = global_executor();
  e.set_stopped();
  e.core().shutdown();
}

PartitionHook partition_hook() noexcept { return g_partition_hook.load(std::memory_order_acquire); }

void install_partition_hook(PartitionHook hook) noexcept { g_partition_hook.store(hook, std::memory_order_release); }

void run_parts(std::uint64_t count, PartFn part, void* context) {
  ExecutorCore& core = global_executor_core();
  if (core.is_shut_down()) driver_failure(ExecutorError::of(ExecutorError::Kind::ShuttingDown));
  if (count == 0) return;
  if (on_worker_thread() || IndexedRegion::inside()) {
    for (std::uint64_t i = 0; i < count; ++i) part(i, context);
    return;
  }
  if (part_count(core.worker_count(), count) == 1) {
    RegionScope region;
    for (std::uint64_t i = 0; i < count; ++i) part(i, context);
    return;
  }
  PartBody body{part, context};
  auto result = try_for_each_index_on(core, count, body);
  if (!result) driver_failure(result.error());
}

}  // namespace palvar
