#include "runtime/palvar/detail/node_table.hpp"

#include "runtime/cadrix/topology.hpp"

namespace palvar::detail {

std::vector<std::optional<std::uint64_t>> worker_node_table(std::uint64_t workers) {
  cadrix::SchedulerTopology topology = cadrix::numa_worker_nodes(cadrix::CpuTopology::build());
  std::vector<std::optional<std::uint64_t>> table(workers);
  for (std::uint64_t i = 0; i < workers; ++i) {
    if (auto node = topology.worker_node(static_cast<std::size_t>(i))) table[i] = *node;
  }
  return table;
}

}  // namespace palvar::detail
