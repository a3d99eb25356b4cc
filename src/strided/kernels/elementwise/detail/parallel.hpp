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

#include "runtime/palvar/parallel_for.hpp"

namespace zuna::ew {

template <class ChunkFn>
void run_parallel_chunks(std::uint64_t count, const ChunkFn& chunk) {
  palvar::for_each_index_with(count, chunk);
}

}  // namespace zuna::ew
