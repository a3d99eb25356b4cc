// The NUMA node of each worker: worker i takes the node of processor (i mod processor count) from the
// topology's per-processor node list, or no node in a gap of the numbering. No thread affinity is set; the node
// only steers stealing (same node first).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace palvar::detail {

std::vector<std::optional<std::uint64_t>> worker_node_table(std::uint64_t workers);

}  // namespace palvar::detail
