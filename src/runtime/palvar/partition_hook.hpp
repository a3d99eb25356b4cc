// The partition hook: the engine of the scoped partition drivers (sorbane).
//
// Empty at start; creating the global executor stores `run_parts` into it, once, and nothing clears it (also not
// the executor's shutdown). While it is empty the drivers fall back to short-lived scoped threads. It is an
// atomic word so that a driver on any thread reads either empty or the installed engine.
//
// Contract of an engine: hook(count, part, context) calls part(i, context) exactly once for every i in
// [0, count), on worker threads and the calling thread, concurrently and in any order, and returns only after
// every call has ended. Part functions must not let a failure escape (the drivers capture theirs).
#pragma once

#include <atomic>
#include <cstdint>

namespace palvar {

using PartFn = void (*)(std::uint64_t part, void* context);
using PartitionHook = void (*)(std::uint64_t count, PartFn part, void* context);

// The hook slot (acquire loads, release store).
PartitionHook partition_hook() noexcept;
void install_partition_hook(PartitionHook hook) noexcept;

// The executor's engine for the partition drivers, on the global executor. Errors are invariant failures with
// the text "Palvar executor failure in Sorbane parallel driver: " and the diagnostic form of the error.
void run_parts(std::uint64_t count, PartFn part, void* context);

}  // namespace palvar
