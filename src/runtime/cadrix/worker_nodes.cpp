#include <algorithm>

#include "runtime/cadrix/topology.hpp"

namespace cadrix {

SchedulerTopology numa_worker_nodes(CpuTopology topology) {
  SchedulerTopology s;
  std::uint64_t mapped = 0;  // highest processor with a node, plus one
  for (std::size_t i = 0; i < topology.processor_to_node.size(); ++i)
    if (topology.processor_to_node[i] != kNoNode) mapped = i + 1;
  if (mapped == 0) mapped = 1;
  const std::uint64_t length = std::max<std::uint64_t>({mapped, topology.processor_count, 1});
  s.processor_nodes.assign(length, std::nullopt);
  for (std::size_t i = 0; i < topology.processor_to_node.size(); ++i)
    if (topology.processor_to_node[i] != kNoNode) s.processor_nodes[i] = topology.processor_to_node[i];

  s.nodes.reserve(topology.nodes.size());
  s.nearest_by_node.reserve(topology.nodes.size());
  for (const auto& node : topology.nodes) {
    SchedulerNode n;
    n.processors.assign(node.processors.begin(), node.processors.end());
    n.distances = node.distances;
    n.id = node.id;
    s.nodes.push_back(std::move(n));
    const auto row = topology.nearest_nodes(node.id);
    s.nearest_by_node.emplace_back(row.begin(), row.end());
  }
  s.processor_count = topology.processor_count;
  if (topology.caches) {
    std::vector<SchedulerCache> caches;
    caches.reserve(topology.caches->size());
    for (const auto& c : *topology.caches)
      caches.push_back(SchedulerCache{{c.processors.begin(), c.processors.end()}, c.size, c.level});
    s.caches = std::move(caches);
  }
  return s;
}

std::optional<std::size_t> SchedulerTopology::worker_node(std::size_t worker) const {
  const std::uint64_t index = worker % std::max<std::uint64_t>(processor_count, 1);
  if (index >= processor_nodes.size()) return std::nullopt;
  return processor_nodes[index];
}

}  // namespace cadrix
