// The element-wise kernels' door to the task runtime's parallel-for.
//
// `run_parallel_chunks(count, chunk)` runs chunk(0) .. chunk(count - 1), spread over the global executor's workers and
// the calling thread (which takes part 0 inside an indexed region), and returns when all have run. It fails the
// call with "palvar global executor: for_each_index_with: <executor error>" when the executor is shut down or a
// chunk failed; on a worker thread or inside an indexed region every chunk runs inline, in order. Each call site
// passes its own closure type, so every kernel gets its own chunk job and region runner with the element
// function compiled into the loop. A closure declared noexcept (the dense element loops, which cannot fail)
// runs without failure traps.
#pragma once

#include <cstdint>

#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace zuna::ew {

template <class ChunkFn>
void run_parallel_chunks(std::uint64_t count, const ChunkFn& chunk) {
  palvar::for_each_index_with(count, chunk);
}

// The same parallel loop over `chunk_count` chunks, handing each part its whole run of consecutive chunks
// [first, end) in one call: part(first, end). The parts, their chunks and the threads that run them are the
// ones `run_parallel_chunks` would use (parts of `split_chunk_range`, part 0 on the calling thread, nested
// calls inline in order); only the per-chunk calls of one part are merged, so a kernel that treats long runs
// differently (the slice kernels bypass the caches from 1,048,576 elements on) sees the part's length.
template <class PartFn>
void run_parallel_parts(std::uint64_t chunk_count, const PartFn& part) {
  if (chunk_count == 0) return;
  const std::uint64_t parts = palvar::part_count(palvar::global_executor_core().worker_count(), chunk_count);
  palvar::for_each_index_with(parts, [&part, chunk_count, parts](std::uint64_t k) {
    const palvar::PartRange r = palvar::split_chunk_range(chunk_count, parts, k);
    part(r.start, r.end);
  });
}

}  // namespace zuna::ew
