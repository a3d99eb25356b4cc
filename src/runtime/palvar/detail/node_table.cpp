#include "runtime/palvar/detail/node_table.hpp"

namespace palvar::detail {

std::vector<std::optional<std::uint64_t>> assign_worker_nodes(
    const std::vector<std::optional<std::uint64_t>>& processor_nodes, std::uint64_t processor_count,
    std::uint64_t workers) {
  std::vector<std::optional<std::uint64_t>> table(workers);
  const std::uint64_t m = processor_count < 1 ? 1 : processor_count;
  for (std::uint64_t i = 0; i < workers; ++i) {
    std::uint64_t p = i % m;
    if (p < processor_nodes.size()) table[i] = processor_nodes[p];
  }
  return table;
}

std::vector<std::optional<std::uint64_t>> worker_node_table(std::uint64_t workers) {
  // Until the topology tables are wired in, every worker has no node: stealing then visits every worker.
  return std::vector<std::optional<std::uint64_t>>(workers);
}

}  // namespace palvar::detail
