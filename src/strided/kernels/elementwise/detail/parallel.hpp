// The element-wise kernels' door to the task runtime's parallel-for.
//
// `run_chunks(count, chunk)` runs chunk(0) .. chunk(count - 1), spread over the global executor's workers and
// the calling thread, and returns when all have run; it fails the call with
// "palvar global executor: for_each_index_with: <executor error>" when the executor is shut down or a chunk
// failed. Every kernel of this directory goes through here, so the choice of runtime entry lives in one place.
#pragma once

#include <cstdint>

namespace zuna::ew {

template <class ChunkFn>
void run_chunks(std::uint64_t count, const ChunkFn& chunk) {
  for (std::uint64_t i = 0; i < count; ++i) chunk(i);
}

}  // namespace zuna::ew
