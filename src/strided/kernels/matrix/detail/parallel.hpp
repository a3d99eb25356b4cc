// How the matrix and reduction kernels hand their work items to the task runtime.
//
// `for_each_item_range(items, run)` runs `run(first, end)` over the parts of [0, items) that the runtime's
// parallel-for forms (min(workers + 1, items) parts of consecutive items, part 0 on the calling thread inside
// an indexed region), each item exactly once, and returns when all have ended. Items keep their meaning (a
// band of 4 rows, a block of 32 rows, a batch, a chunk of 512 outputs); a part computes its whole range in one
// go so that a blocked kernel can reuse its packed operands across the items of the part. Results never
// depend on the partition: every item writes its own outputs, each computed in a fixed order. Nested calls
// (on a worker, or inside an indexed region) run all parts inline in ascending order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/topology.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace zuna::detail {

template <class Run>
void for_each_item_range(std::uint64_t items, const Run& run) {
  if (items == 0) return;
  const std::uint64_t parts = palvar::part_count(palvar::global_executor_core().worker_count(), items);
  auto body = [&run, items, parts](std::uint64_t p) {
    const palvar::PartRange r = palvar::split_chunk_range(items, parts, p);
    run(r.start, r.end);
  };
  palvar::for_each_index_with(parts, body);
}

// Helpers of a split call that the calling thread hands out itself (run_helped: the others are handed out by
// helpers that have entered, two each). Work of at least kDirectHelpersWork multiply-adds: all of them, so that no
// helper waits for another to wake it. Shorter work: all of them too while no worker is asleep, since handing a
// task to a worker that is still spinning costs a few hundred nanoseconds and no system call, and the helpers
// then enter 1-4 us after the call instead of 5-7 us down the tree (128^3, alternating in one process: median
// 20.1-22.5 -> 19.1-21.3 us, matrix x vector 1024 27.2-30.2 -> 25.3-27.9 us). With a worker asleep it hands out
// one and the helpers wake the rest: every wake-up is a system call, and with other processes' threads on every
// processor each one the calling thread makes can cost it its processor for a scheduler time slice (128^3 right
// after other libraries' spinning thread pools: median 0.24 ms with one, 4 ms with all handed out here).
inline constexpr std::uint64_t kDirectHelpersWork = std::uint64_t{1} << 25;
inline std::uint64_t direct_helpers(std::uint64_t helpers, std::uint64_t work) {
  if (helpers <= 1 || work >= kDirectHelpersWork) return helpers;
  return palvar::global_executor_core().parked_workers() == 0 ? helpers : 1;
}

// Threads of a split call over `tiles` tiles: the part count (workers + 1 at most), or with `one_per_worker` one
// thread per worker (the calling thread and one helper fewer than the workers). The latter for work that streams
// from memory, where a ninth thread on eight processors adds no bandwidth, and for calls of a few milliseconds,
// where one of the call's threads always waiting for a core behind another only holds up the end.
inline std::uint64_t call_parts(std::uint64_t workers, std::uint64_t tiles, bool one_per_worker) {
  const std::uint64_t parts = palvar::part_count(workers, tiles);
  return one_per_worker ? std::max<std::uint64_t>(1, std::min(parts, workers)) : parts;
}

// Runs `tile(t)` once for every t in [0, tiles) (`work` multiply-adds in all) on the calling thread and the
// workers that join it in time.
// The tiles are cut into one run of consecutive tiles per processor the call's threads stand for (its thread
// count, at most one per worker), and each thread first takes the tiles of the run of the processor it runs on,
// then those left in the others, one at a time from each run's counter. So a call on the same operands has the
// same rows read on the same processor as the call before, where they are still in that core's caches, whichever
// of the call's threads runs there: one processor more often than not has two of them (the calling thread besides
// the workers), and only one of the two runs at a time; and a thread the system has moved takes the rows that are
// where it now runs. (Matrix x vector 1024 on 8 cores, rows in the second-level caches: about 78 of 86 tiles per
// call taken at home against 68-72 with a run per thread and the calling thread's the last; Python, the first 60
// calls after the workers have slept, two sittings: median 21-31 against 24-87 us, later calls 20-23 against
// 22-25 us.) A worker that starts late or shares its core takes fewer tiles, and one that has not started when the
// calling thread runs out of tiles is not waited for (the calling thread takes every tile nobody else has).
// Results must not depend on which thread runs which tile.
// With `one_per_worker` the call takes one thread per worker (call_parts).
// When the runtime refuses the work (it has been shut down, or an admission queue is full) the call fails with its
// error, or with `Refused::run_here` the calling thread takes every tile that nobody has taken, once the helpers
// that did enter have ended (a tile that fails still fails the call).
// With a state of each thread's own: `make_local()` is called once by every thread that enters, and each tile
// runs as `tile(t, local)` with that thread's state (scratch a thread fills with its first tile and reads in the
// later ones).
enum class Refused : std::uint8_t { fail, run_here };

template <class MakeLocal, class Tile>
void for_each_claimed_tile_with(std::uint64_t tiles, std::uint64_t work, const MakeLocal& make_local, const Tile& tile,
                                bool one_per_worker = false, Refused refused = Refused::fail) {
  if (tiles == 0) return;
  const std::uint64_t workers = palvar::global_executor_core().worker_count();
  const std::uint64_t parts = call_parts(workers, tiles, one_per_worker);
  const std::uint64_t runs = std::max<std::uint64_t>(1, std::min(parts, workers));
  struct alignas(64) Cursor {
    std::atomic<std::uint64_t> taken{0};
  };
  std::unique_ptr<Cursor[]> cursors(new Cursor[runs]);
  const auto take = [&] {
    auto local = make_local();
    const std::optional<std::uint32_t> processor = orlix::platform::current_processor();
    const std::uint64_t home =
        (processor ? *processor : palvar::on_worker_thread() ? palvar::worker_identity().index : parts - 1) % runs;
    for (std::uint64_t s = 0; s < runs; ++s) {
      const std::uint64_t run = (home + s) % runs;
      const palvar::PartRange r = palvar::split_chunk_range(tiles, runs, run);
      std::atomic<std::uint64_t>& taken = cursors[run].taken;
      for (std::uint64_t t = r.start + taken.fetch_add(1, std::memory_order_relaxed); t < r.end;
           t = r.start + taken.fetch_add(1, std::memory_order_relaxed)) {
        tile(t, local);
      }
    }
  };
  auto result = palvar::try_run_helped_on(palvar::global_executor_core(), parts - 1, take,
                                          direct_helpers(parts - 1, work));
  if (result) return;
  if (refused == Refused::run_here && result.error().kind() != palvar::ExecutorError::Kind::SpawnFailed) {
    palvar::RegionScope region;
    take();
    return;
  }
  orlix::expectation_failure(palvar::kForEachIndexWith, result.error().diagnostic_with_cause());
}

template <class Tile>
void for_each_claimed_tile(std::uint64_t tiles, std::uint64_t work, const Tile& tile, bool one_per_worker = false,
                           Refused refused = Refused::fail) {
  for_each_claimed_tile_with(tiles, work, [] { return 0; }, [&tile](std::uint64_t t, int) { tile(t); }, one_per_worker,
                             refused);
}

}  // namespace zuna::detail
