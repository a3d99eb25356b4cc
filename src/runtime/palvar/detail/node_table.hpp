// The NUMA node of each worker: worker i takes the node of processor (i mod processor count) from the
// topology's per-processor node list, or no node when that entry is beyond the list or empty, or when the
// topology cannot be read. No thread affinity is set; the node only steers stealing (same node first).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace palvar::detail {

// The rule alone: `processor_nodes` indexed by processor, `processor_count` as the topology reports it.
std::vector<std::optional<std::uint64_t>> assign_worker_nodes(
    const std::vector<std::optional<std::uint64_t>>& processor_nodes, std::uint64_t processor_count,
    std::uint64_t workers);

// The table for `workers` workers on this machine.
std::vector<std::optional<std::uint64_t>> worker_node_table(std::uint64_t workers);

}  // namespace palvar::detail
