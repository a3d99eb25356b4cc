// Sharing the indices of a long pass out to the task runtime's workers, each index to whichever thread asks first.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace ostrel {

// Runs work(claim) on the calling thread and on the workers that join it in time; claim() hands out the indices
// 0 .. count - 1 once each and then returns count or more, so a thread that starts late or shares its processor
// takes fewer. Results must not depend on which thread takes which index. A call on a worker thread or inside
// an indexed region runs work once, on the calling thread, and so does a call after the global executor has
// been shut down: the passes that use this ran on the calling thread alone before, and still run there.
template <class Work>
void share_indices(std::uint64_t count, const Work& work) {
  if (count == 0) return;
  std::atomic<std::uint64_t> next{0};
  const auto claim = [&next] { return next.fetch_add(1, std::memory_order_relaxed); };
  palvar::ExecutorCore& core = palvar::global_executor_core();
  if (core.is_shut_down()) {
    work(claim);
    return;
  }
  const std::uint64_t helpers = palvar::part_count(core.worker_count(), count) - 1;
  palvar::run_helped(helpers, [&] { work(claim); });
}

// fn(start, end) over [0, total) in ranges of `chunk` values, shared out as share_indices does.
template <class Fn>
void share_ranges(std::uint64_t total, std::uint64_t chunk, const Fn& fn) {
  if (total == 0) return;
  const std::uint64_t count = (total - 1) / chunk + 1;
  share_indices(count, [&](const auto& claim) {
    for (std::uint64_t i = claim(); i < count; i = claim()) fn(i * chunk, i + 1 == count ? total : (i + 1) * chunk);
  });
}

}  // namespace ostrel
