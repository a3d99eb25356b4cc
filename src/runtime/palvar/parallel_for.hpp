// The parallel-for of the task runtime: how every parallel kernel spreads its work over the workers.
//
// A call covers C chunks (indices 0 .. C-1). It is cut into P = min(max(workers, 1) + 1, C) parts of
// consecutive chunks (`split_chunk_range`: the first C mod P parts get one chunk more). Parts 1 .. P-1 are
// submitted to the executor as tasks whose run function is `ChunkJob<Body>::run`; part 0 runs on the calling
// thread through `run_chunks<Body>` inside an indexed region; the caller then joins the call's `CountLatch`.
// A call made on a worker thread or inside an indexed region (a nested call) runs every chunk inline, in
// order, and submits nothing, so no part ever blocks on another call's latch.
// On an executor whose threads can all run on one processor only (`ExecutorCore::on_one_processor`), a
// submitted part could start only once the calling thread gave that processor up, after waking a worker and
// waiting for it: the calling thread runs all P parts itself, one after the other inside one region, and submits
// nothing. Every chunk still runs once and writes the same outputs.
//
// How a kernel uses it (the chunk job and the region runner are instantiated from the kernel's closure, so the
// closure call is direct and element formulas compile into the loop):
//
//   // out[j] = f(in[j]) in chunks of 4,096 elements; below the kernel's own threshold it runs serially.
//   palvar::ChunkedRange range{4096, n};
//   palvar::for_each_index_with(range, [&](std::uint64_t start, std::uint64_t end) {
//     for (std::uint64_t j = start; j < end; ++j) out[j] = f(in[j]);
//   });
//
//   // One call per index (per-index form): 512-output reduction chunks, rows, batches ...
//   palvar::for_each_index_with(chunk_count, [&](std::uint64_t i) { reduce_chunk(ctx, i); });
//
//   // Mutable chunks of a buffer (FFT batches): empty chunks are skipped.
//   palvar::for_each_chunk_mut_with(std::span<Complex>(data, len), batch_len, [&](std::span<Complex> c) {...});
//   palvar::for_each_chunk_mut_enumerated_with(span, batch_len, [&](std::uint64_t i, std::span<Complex> c) {...});
//
// Contract for the closure: it is called concurrently from several threads, each time with different indices,
// through a const reference; it writes only the outputs of its own chunk and reads shared inputs. It may fail
// by throwing (an invariant failure); a closure declared noexcept gets loops without failure traps.
//
// Failures: a failing chunk stops the rest of its part; every other part still runs to its end and the call
// fails only after every submitted part has finished, with the invariant failure
// "palvar global executor: for_each_index_with: SpawnFailed(Panicked)", followed by ": " and the text of the
// first part failure the call recorded (e.g. "...: SpawnFailed(Panicked): memory allocation of 4096 bytes
// failed"). A shut-down executor fails the call before any chunk runs with "...: ShuttingDown"; a call whose latch
// cannot be allocated fails the same way with ResourceExhausted("memory allocation of <n> bytes failed"); a
// refused submission (admission ring full) stops further submissions, skips part 0, joins the accepted parts and
// fails with that error. The chunk forms use the texts
// "palvar global executor: for_each_chunk_mut_with" and "palvar global executor: for_each_chunk_mut_enumerated_with".
// The `try_*_on` forms run on a given executor core and return the error instead of failing.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/failure.hpp"
#include "platform/cpu.hpp"
#include "platform/expected.hpp"
#include "runtime/palvar/errors.hpp"
#include "runtime/palvar/executor.hpp"
#include "runtime/palvar/latch.hpp"
#include "runtime/palvar/task.hpp"
#include "runtime/palvar/thread_state.hpp"

namespace palvar {

// Part `index` of `total` items cut into `parts` parts: [start, end). Fails with "attempt to divide by zero"
// when `parts` is 0.
struct PartRange {
  std::uint64_t start;
  std::uint64_t end;
  friend bool operator==(const PartRange&, const PartRange&) = default;
};

inline PartRange split_chunk_range(std::uint64_t total, std::uint64_t parts, std::uint64_t index) {
  if (parts == 0) orlix::invariant_failure("attempt to divide by zero");
  std::uint64_t q = total / parts;
  std::uint64_t r = total % parts;
  std::uint64_t start = index * q + (index < r ? index : r);
  return {start, start + q + (index < r ? 1 : 0)};
}

// Parts of a call over `chunks` chunks on an executor with `workers` workers: min(max(workers, 1) + 1, chunks),
// the + 1 saturating.
inline std::uint64_t part_count(std::uint64_t workers, std::uint64_t chunks) noexcept {
  std::uint64_t w = workers < 1 ? 1 : workers;
  std::uint64_t p = w == std::numeric_limits<std::uint64_t>::max() ? w : w + 1;
  return p < chunks ? p : chunks;
}

// The shared context of a chunked call: chunk i covers items [i * chunk_len, min((i + 1) * chunk_len, total)).
struct ChunkedRange {
  std::uint64_t chunk_len = 1;  // at least 1
  std::uint64_t total = 0;

  std::uint64_t chunk_count() const noexcept { return total == 0 ? 0 : (total - 1) / chunk_len + 1; }
  std::uint64_t chunk_start(std::uint64_t i) const noexcept { return i * chunk_len; }
  std::uint64_t chunk_end(std::uint64_t i) const noexcept {
    std::uint64_t e = (i + 1) * chunk_len;
    return e < total ? e : total;
  }
};

// The payload of a submitted part: an owning latch reference, the address of the call's closure, and the
// part's chunk indices [first, end).
struct ChunkJobPayload {
  CountLatch* latch;
  const void* context;
  std::uint64_t first;
  std::uint64_t end;
};

// The drop function of every part's task: count the latch down once and release the reference. Runs only
// for a task discarded unrun (refused at submission, or left in a queue that is destroyed).
inline void count_latch_release(Task* task) noexcept {
  LatchGuard guard(task->payload_as<ChunkJobPayload>().latch);
}

namespace detail {
template <class Body>
inline constexpr bool kBodyNothrow = std::is_nothrow_invocable_v<const Body&, std::uint64_t>;
}  // namespace detail

// The chunk job: the run function of a part's task, one instance per kernel closure.
template <class Body>
struct ChunkJob {
  static bool run(Task* task, std::size_t /*worker_index*/) noexcept {
    ChunkJobPayload p = task->payload_as<ChunkJobPayload>();
    LatchGuard guard(p.latch);
    const Body& body = *static_cast<const Body*>(p.context);
    if constexpr (detail::kBodyNothrow<Body>) {
      for (std::uint64_t i = p.first; i < p.end; ++i) body(i);
    } else {
      try {
        for (std::uint64_t i = p.first; i < p.end; ++i) body(i);
      } catch (...) {
        // The call reports SpawnFailed(Panicked) with the first failure's text.
        p.latch->record_failure(std::current_exception());
      }
    }
    guard.drop();
    return true;
  }
};

// The indexed-region runner: part 0 of a call (chunks 0 .. count-1) on the calling thread inside a region.
// The region state is restored also when a chunk fails; the failure passes on to the caller.
template <class Body>
void run_chunks(std::uint64_t count, const Body& body) {
  RegionScope region;
  for (std::uint64_t i = 0; i < count; ++i) body(i);
}

namespace detail {
// Every part of a call on the calling thread, in order, inside one region. A failing chunk ends its own part
// only, as on a worker, and the call then fails with SpawnFailed(Panicked).
template <class Body>
orlix::Expected<void, ExecutorError> run_parts_on_caller(std::uint64_t chunk_count, std::uint64_t parts,
                                                         const Body& body) {
  RegionScope region;
  if constexpr (kBodyNothrow<Body>) {
    for (std::uint64_t i = 0; i < chunk_count; ++i) body(i);
    return {};
  } else {
    std::exception_ptr failure;
    for (std::uint64_t p = 0; p < parts; ++p) {
      const PartRange r = split_chunk_range(chunk_count, parts, p);
      try {
        for (std::uint64_t i = r.start; i < r.end; ++i) body(i);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) return orlix::Unexpected(part_failure(failure));
    return {};
  }
}
}  // namespace detail

// The one generic parallel-for over `chunk_count` chunk indices on `core`.
template <class Body>
orlix::Expected<void, ExecutorError> try_for_each_index_on(ExecutorCore& core, std::uint64_t chunk_count,
                                                           const Body& body) {
  if (chunk_count == 0) return {};
  if (core.is_shut_down()) return orlix::Unexpected(ExecutorError::of(ExecutorError::Kind::ShuttingDown));

  if (on_worker_thread() || IndexedRegion::inside()) {
    if constexpr (detail::kBodyNothrow<Body>) {
      for (std::uint64_t i = 0; i < chunk_count; ++i) body(i);
    } else {
      try {
        for (std::uint64_t i = 0; i < chunk_count; ++i) body(i);
      } catch (...) {
        return orlix::Unexpected(part_failure(std::current_exception()));
      }
    }
    return {};
  }

  const std::uint64_t parts = part_count(core.worker_count(), chunk_count);
  if (core.on_one_processor()) return detail::run_parts_on_caller(chunk_count, parts, body);
  LatchRef latch = LatchRef::try_create();
  if (latch.get() == nullptr) return orlix::Unexpected(ExecutorError::memory_exhausted(sizeof(CountLatch)));
  std::optional<ExecutorError> refused;
  std::exception_ptr escaped;
  bool part0_failed = false;

  // Every part handed out points into this frame: whatever happens below, the join comes before leaving.
  // The pending count and the references of all parts are raised up front (the latch's line then moves to
  // the workers' side once per call, not once per part); those of parts never handed to the executor are
  // given back before the join.
  // The parts go out in bursts of up to 16 tasks (one raise of the executor's queued count per burst).
  core.prepare_submissions(parts - 1);
  CountLatch* shared = latch.share_parts(parts - 1);
  std::uint64_t next = 1;  // the first part not yet handed to the executor
  try {
    constexpr std::uint64_t kBurst = 16;
    Task burst[kBurst];
    while (next < parts) {
      const std::uint64_t count = parts - next < kBurst ? parts - next : kBurst;
      for (std::uint64_t i = 0; i < count; ++i) {
        PartRange r = split_chunk_range(chunk_count, parts, next + i);
        burst[i] = Task::make(ChunkJobPayload{shared, &body, r.start, r.end}, &ChunkJob<Body>::run,
                              &count_latch_release);
      }
      next += count;  // submit_jobs consumes every task of the burst in every case
      auto submitted = core.submit_jobs(burst, count);
      if (!submitted) {
        refused = std::move(submitted).error();
        break;
      }
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  latch.give_back(parts - next);

  if (!refused && !escaped) {
    try {
      run_chunks(split_chunk_range(chunk_count, parts, 0).end, body);
    } catch (...) {
      part0_failed = true;
      latch->record_failure(std::current_exception());
    }
  }

  core.join_latch(*latch.get());
  const bool panicked = part0_failed || latch->panicked();
  const std::exception_ptr failure = panicked ? latch->take_failure() : nullptr;
  latch.reset();

  if (escaped) std::rethrow_exception(escaped);
  if (panicked) return orlix::Unexpected(part_failure(failure));
  if (refused) return orlix::Unexpected(std::move(*refused));
  return {};
}

// --- helped calls ----------------------------------------------------------------------------------------------
//
// For work that any thread can take from shared state until none is left (tiles claimed from a counter): the
// calling thread runs `body()` inside an indexed region, and up to `helpers` workers may run `body()` beside
// it. A helper that starts while the call is open enters it (`CountLatch::try_enter`) and runs `body()`; one
// that starts after the caller has finished its own `body()` with no helper in flight finds the call closed and
// runs nothing: it touches only the latch block it holds a reference to, never the caller's frame. So the
// caller waits only for helpers that started, never for a task still queued for a worker that has not woken or
// has lost its core. `body` must leave the work complete whichever number of threads run it.
//
// The helpers are handed out as a tree: the caller hands out `direct` tasks (1 by default), and each helper,
// once it has entered, hands out at most two more before its `body()`, until `helpers` tasks exist. Waking a
// parked worker costs its waker a system call (tens of microseconds on a busy virtual machine); with one root
// the caller pays for one and starts its own work, the others are paid by helpers already running, which suits
// short work. Long work wants every helper at once: with `direct` = `helpers` the caller hands out all of them
// itself (no helper waits for another to wake it). A helper that a helper could not hand out
// (queue full, executor shutting down) is simply missing: the work gets done by the threads that are there.
//
// The caller polls briefly for the helpers still in flight once its own `body()` has run out of work, then
// sleeps on the latch: it does not take the core from a helper that shares it.
//
// Failures as in the parallel-for: a failing body fails the call with SpawnFailed(Panicked) once every entered
// helper has ended; a shut-down executor fails it before any body runs; a refused submission by the caller
// skips the caller's body, joins the helpers that entered and fails with that error. Nested calls (on a
// worker, or inside an indexed region) run `body()` once, inline. On an executor whose threads share one
// processor (`ExecutorCore::on_one_processor`) no helper is handed out: a woken worker could only take the
// processor from the calling thread, which does the whole work anyway.

// Polls of the pending count before the caller of a helped call sleeps (about a tenth of a millisecond), and
// the bound of each sleep.
inline constexpr std::uint32_t kHelpedJoinPolls = 2'048;
inline constexpr std::uint64_t kHelpedJoinSleepNs = 1'000'000;

struct HelperPayload {
  ExecutorCore* core;
  CountLatch* latch;
  const void* context;
  std::uint64_t subtree;  // helpers this task stands for: itself and those it hands out once entered
};

// The drop function of a helper's task (discarded unrun): it never entered, so it only releases its reference.
inline void helper_release(Task* task) noexcept { task->payload_as<HelperPayload>().latch->release(); }

template <class Body>
struct HelperJob {
  // Up to two tasks standing for `helpers` helpers between them, each with its own latch reference.
  static std::uint64_t make_children(const HelperPayload& parent, std::uint64_t helpers, std::uint64_t fan_out,
                                     Task* out) noexcept {
    const std::uint64_t count = helpers < fan_out ? helpers : fan_out;
    for (std::uint64_t i = 0; i < count; ++i) {
      HelperPayload child = parent;
      child.subtree = helpers / count + (i < helpers % count ? 1 : 0);
      out[i] = Task::make(child, &HelperJob<Body>::run, &helper_release);
    }
    parent.latch->retain(count);
    return count;
  }

  static bool run(Task* task, std::size_t /*worker_index*/) noexcept {
    const HelperPayload p = task->payload_as<HelperPayload>();
    if (p.latch->try_enter()) {
      if (p.subtree > 1) {
        Task children[2];
        const std::uint64_t count = make_children(p, p.subtree - 1, 2, children);
        try {
          (void)p.core->submit_jobs(children, count);  // consumed in every case; a refusal only loses helpers
        } catch (...) {
        }
      }
      const Body& body = *static_cast<const Body*>(p.context);
      try {
        body();
      } catch (...) {
        p.latch->record_failure(std::current_exception());
      }
      p.latch->count_down();
    }
    p.latch->release();
    return true;
  }
};

template <class Body>
orlix::Expected<void, ExecutorError> try_run_helped_on(ExecutorCore& core, std::uint64_t helpers, const Body& body,
                                                       std::uint64_t direct = 1) {
  if (core.is_shut_down()) return orlix::Unexpected(ExecutorError::of(ExecutorError::Kind::ShuttingDown));
  const bool nested = on_worker_thread() || IndexedRegion::inside();
  if (helpers == 0 || nested || core.on_one_processor()) {
    try {
      if (helpers == 0 || !nested) {
        RegionScope region;
        body();
      } else {
        body();
      }
    } catch (...) {
      return orlix::Unexpected(part_failure(std::current_exception()));
    }
    return {};
  }

  if (helpers > core.worker_count()) helpers = core.worker_count();
  LatchRef latch = LatchRef::try_create();
  if (latch.get() == nullptr) return orlix::Unexpected(ExecutorError::memory_exhausted(sizeof(CountLatch)));
  latch->add_pending(1);  // the caller's own part: the call is open until it counts this down
  std::optional<ExecutorError> refused;
  std::exception_ptr escaped;
  bool caller_failed = false;

  try {
    if (direct < 1) direct = 1;
    constexpr std::uint64_t kBurst = 16;
    Task roots[kBurst];
    // The roots stand for the helpers in even shares (a root of share 1 hands out nothing).
    const std::uint64_t roots_total = direct < helpers ? direct : helpers;
    for (std::uint64_t i = 0; i < roots_total && !refused;) {
      const std::uint64_t count = roots_total - i < kBurst ? roots_total - i : kBurst;
      for (std::uint64_t j = 0; j < count; ++j, ++i) {
        const std::uint64_t share = helpers / roots_total + (i < helpers % roots_total ? 1 : 0);
        HelperJob<Body>::make_children(HelperPayload{&core, latch.get(), &body, 0}, share, 1, &roots[j]);
      }
      auto submitted = core.submit_jobs(roots, count);  // consumed in every case
      if (!submitted) refused = std::move(submitted).error();
    }
  } catch (...) {
    escaped = std::current_exception();
  }

  if (!refused && !escaped) {
    try {
      RegionScope region;
      body();
    } catch (...) {
      caller_failed = true;
      latch->record_failure(std::current_exception());
    }
  }
  latch->count_down();  // closes the call to helpers that have not started
  // Helpers still in flight are running their last piece of work: poll briefly, then sleep until the last one
  // counts down, so that a helper sharing this core gets all of it.
  for (std::uint32_t poll = 0; poll < kHelpedJoinPolls && latch->pending() != 0; ++poll) orlix::platform::cpu_pause();
  while (latch->pending() != 0) latch->wait_epoch_for(kHelpedJoinSleepNs);
  const bool panicked = caller_failed || latch->panicked();
  const std::exception_ptr failure = panicked ? latch->take_failure() : nullptr;
  latch.reset();

  if (escaped) std::rethrow_exception(escaped);
  if (panicked) return orlix::Unexpected(part_failure(failure));
  if (refused) return orlix::Unexpected(std::move(*refused));
  return {};
}

// The global executor's core, created on first use (see global.hpp).
ExecutorCore& global_executor_core();

namespace detail {

template <class Body>
void for_each_on_global(const char* what, std::uint64_t chunk_count, const Body& body) {
  if (chunk_count == 0) return;
  auto result = try_for_each_index_on(global_executor_core(), chunk_count, body);
  if (!result) orlix::expectation_failure(what, result.error().diagnostic_with_cause());
}

template <class Fn>
struct RangeBody {
  const ChunkedRange* range;
  const Fn* fn;
  void operator()(std::uint64_t i) const noexcept(std::is_nothrow_invocable_v<const Fn&, std::uint64_t, std::uint64_t>) {
    (*fn)(range->chunk_start(i), range->chunk_end(i));
  }
};

template <class T, class Fn, bool kEnumerated>
struct ChunkMutBody {
  std::span<T> data;
  std::uint64_t chunk_len;
  const Fn* fn;
  void operator()(std::uint64_t i) const {
    std::uint64_t start = i * chunk_len;
    if (start >= data.size()) return;
    std::uint64_t end = start + chunk_len < data.size() ? start + chunk_len : data.size();
    std::span<T> chunk = data.subspan(start, end - start);
    if constexpr (kEnumerated) {
      (*fn)(i, chunk);
    } else {
      (*fn)(chunk);
    }
  }
};

}  // namespace detail

inline constexpr const char* kForEachIndexWith = "palvar global executor: for_each_index_with";
inline constexpr const char* kForEachChunkMutWith = "palvar global executor: for_each_chunk_mut_with";
inline constexpr const char* kForEachChunkMutEnumeratedWith =
    "palvar global executor: for_each_chunk_mut_enumerated_with";

// Per-index form: body(i) once for every i in [0, count).
template <class Body>
void for_each_index_with(std::uint64_t count, const Body& body) {
  detail::for_each_on_global(kForEachIndexWith, count, body);
}

// Helped form: body() on the calling thread and on up to `helpers` workers that start in time, `direct` of them
// handed out by the calling thread (see above).
template <class Body>
void run_helped(std::uint64_t helpers, const Body& body, std::uint64_t direct = 1) {
  auto result = try_run_helped_on(global_executor_core(), helpers, body, direct);
  if (!result) orlix::expectation_failure(kForEachIndexWith, result.error().diagnostic_with_cause());
}

// Range form: fn(start, end) once for every chunk of `range`.
template <class Fn>
void for_each_index_with(const ChunkedRange& range, const Fn& fn) {
  detail::RangeBody<Fn> body{&range, &fn};
  detail::for_each_on_global(kForEachIndexWith, range.chunk_count(), body);
}

template <class Fn>
orlix::Expected<void, ExecutorError> try_for_each_range_on(ExecutorCore& core, const ChunkedRange& range, const Fn& fn) {
  detail::RangeBody<Fn> body{&range, &fn};
  return try_for_each_index_on(core, range.chunk_count(), body);
}

// Mutable chunks of `chunk_len` elements (at least 1) of `data`: fn(chunk) for every chunk.
template <class T, class Fn>
void for_each_chunk_mut_with(std::span<T> data, std::uint64_t chunk_len, const Fn& fn) {
  if (chunk_len == 0) orlix::invariant_failure("chunk size must be non-zero");
  detail::ChunkMutBody<T, Fn, false> body{data, chunk_len, &fn};
  detail::for_each_on_global(kForEachChunkMutWith, ChunkedRange{chunk_len, data.size()}.chunk_count(), body);
}

// The same with the chunk index: fn(i, chunk).
template <class T, class Fn>
void for_each_chunk_mut_enumerated_with(std::span<T> data, std::uint64_t chunk_len, const Fn& fn) {
  if (chunk_len == 0) orlix::invariant_failure("chunk size must be non-zero");
  detail::ChunkMutBody<T, Fn, true> body{data, chunk_len, &fn};
  detail::for_each_on_global(kForEachChunkMutEnumeratedWith, ChunkedRange{chunk_len, data.size()}.chunk_count(),
                             body);
}

}  // namespace palvar
