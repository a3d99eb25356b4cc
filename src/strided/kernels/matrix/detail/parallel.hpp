// How the matrix and reduction kernels hand their work items to the task runtime.
//
// `for_each_item_range(items, run)` runs `run(first, end)` over a partition of [0, items) into contiguous
// ranges, each item exactly once, and returns when all have ended. Items keep their meaning (a band of 4 rows,
// a block of 32 rows, a batch, a chunk of 512 outputs); a part computes its whole range in one go so that a
// blocked kernel can reuse its packed operands across the items of the part. Results never depend on the
// partition: every item writes its own outputs, each computed in a fixed order.
#pragma once

#include <cstdint>

namespace zuna::detail {

template <class Run>
void for_each_item_range(std::uint64_t items, Run&& run) {
  if (items == 0) return;
  run(std::uint64_t{0}, items);
}

}  // namespace zuna::detail
