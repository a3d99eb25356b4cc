// sorbane: scoped partition drivers.
//
// `sorbane_partition` splits one mutable output buffer into consecutive parts of a fixed length and runs a part
// body on every part, in parallel where it can, returning only when every part has finished. It has no pool of
// its own: once the task runtime has installed its partition hook (when the global executor starts), all parts
// go to the hook; before that a single part runs on the calling thread, and several parts run on short-lived
// scoped threads, one per part except the last, which the calling thread runs itself.
//
// Parts: with chunk = max(chunk_len, 1), there are ceil(len / chunk) parts; part p covers elements
// [p * chunk, min((p + 1) * chunk, len)) and reaches the body as body(p * chunk, part span). Parts never overlap
// and cover the buffer exactly. The driver is one template, instantiated per part body by its callers:
//
//   sorbane::sorbane_partition(std::span<double>(out, n), chunk_len, [&](std::uint64_t start, std::span<double> part) {
//     conv_rows(ctx, start / row, part);
//   });
//
// Failures: a failure of a part body is never lost and never surfaces before every part has ended. On the hook
// path the first failure stored is re-raised on the calling thread after the hook returns; on the thread path
// the calling thread's own failure wins, else the failure of the earliest-created failed thread. A failure of
// the hook itself (the executor refusing work) propagates unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "platform/thread.hpp"
#include "runtime/palvar/partition_hook.hpp"

namespace sorbane {

// The operating system's count of logical processors (1 when it reports 0), computed once.
std::uint64_t hardware_threads();

namespace detail {

// First failure of a hook-path call; later ones are dropped.
struct FailureSlot {
  std::mutex lock;
  std::exception_ptr failure;

  void store(std::exception_ptr e) {
    std::lock_guard<std::mutex> guard(lock);
    if (!failure) failure = std::move(e);
  }
};

template <class T, class Body>
struct PartitionContext {
  std::span<T> out;
  std::uint64_t chunk;
  const Body* body;
  FailureSlot slot;

  void run_part(std::uint64_t p) const {
    const std::uint64_t len = out.size();
    std::uint64_t start = p * chunk;
    std::uint64_t lo = start < len ? start : len;
    std::uint64_t hi = start + chunk < len ? start + chunk : len;
    (*body)(start, out.subspan(lo, hi - lo));
  }

  static void part_fn(std::uint64_t p, void* raw) {
    auto* ctx = static_cast<PartitionContext*>(raw);
    try {
      ctx->run_part(p);
    } catch (...) {
      ctx->slot.store(std::current_exception());
    }
  }
};

[[noreturn]] void thread_spawn_failed(const std::string& os_message);

}  // namespace detail

template <class T, class Body>
void sorbane_partition(std::span<T> out, const std::uint64_t& chunk_len, const Body& body) {
  const std::uint64_t len = out.size();
  if (len == 0) return;
  const std::uint64_t chunk = chunk_len < 1 ? 1 : chunk_len;
  const std::uint64_t parts = (len - 1) / chunk + 1;

  detail::PartitionContext<T, Body> ctx{out, chunk, &body, {}};

  if (palvar::PartitionHook hook = palvar::partition_hook()) {
    hook(parts, &detail::PartitionContext<T, Body>::part_fn, &ctx);
    if (ctx.slot.failure) std::rethrow_exception(ctx.slot.failure);
    return;
  }

  if (parts == 1) {
    ctx.run_part(0);
    return;
  }

  // Scoped threads: every thread created here has ended before this function returns or fails.
  std::vector<orlix::platform::JoinHandle> threads;
  std::vector<std::exception_ptr> failures(parts - 1);
  threads.reserve(parts - 1);
  std::string spawn_error;
  for (std::uint64_t p = 0; p + 1 < parts; ++p) {
    auto handle = orlix::platform::spawn_thread(std::string(), orlix::platform::min_stack_size(), [&ctx, &failures, p] {
      try {
        ctx.run_part(p);
      } catch (...) {
        failures[p] = std::current_exception();
      }
    });
    if (!handle) {
      spawn_error = handle.error().message();
      break;
    }
    threads.push_back(std::move(handle).value());
  }

  std::exception_ptr own;
  if (spawn_error.empty()) {
    try {
      ctx.run_part(parts - 1);
    } catch (...) {
      own = std::current_exception();
    }
  }
  std::exception_ptr joined;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    if (!joined && failures[i]) joined = failures[i];
  }
  if (!spawn_error.empty()) detail::thread_spawn_failed(spawn_error);
  if (own) std::rethrow_exception(own);
  if (joined) std::rethrow_exception(joined);
}

}  // namespace sorbane
