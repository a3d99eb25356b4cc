// The global executor: one per process, created on the first parallel call (or the first `shutdown`) with one
// worker per processor (4 when the count reads 0), workers named "palvar-worker-<i>". Creating it also installs
// `run_parts` as the partition hook. It is never created again: after `shutdown_global_executor` the cell keeps
// the shut-down executor, and every later parallel call fails with `ShuttingDown`.
#pragma once

#include <cstdint>

#include "runtime/palvar/executor.hpp"

namespace palvar {

// The global executor, created on first use. A failure to create it is the invariant failure
// "initialize global Palvar executor: <diagnostic form>"; the next access then tries again.
Executor& global_executor();
ExecutorCore& global_executor_core();
// Whether the global executor exists yet (it is not created by asking).
bool global_executor_created() noexcept;

// The Python-facing shutdown: creates the global executor if needed, sets its `stopped` flag, stops it and
// joins its workers. Irreversible for the process.
void shutdown_global_executor();

// Worker count of the global executor from the processor count (0 reads as 4).
std::uint64_t global_worker_count_for(std::uint64_t processors) noexcept;

// Test support: the global executor's worker count, used only if set before the executor is created (0 restores
// the processor count).
void set_global_worker_count_for_testing(std::uint64_t workers) noexcept;

}  // namespace palvar
