#include <algorithm>
#include <string>

#include "base/failure.hpp"
#include "runtime/cadrix/topology.hpp"

namespace cadrix {
namespace detail {

CpuTopology single_node(std::uint32_t processors) {
  const std::uint32_t n = processors == 0 ? 1 : std::min(processors, kMaxProcessors);
  CpuTopology t;
  NumaNode node;
  node.processors.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) node.processors[i] = i;
  node.distances = {kLocalDistance};
  node.id = 0;
  t.nodes.push_back(std::move(node));
  t.processor_to_node.assign(n, 0);
  t.node_index = {0};
  t.processor_count = n;
  return t;
}

void assemble_node_tables(CpuTopology& t, std::vector<NumaNode> records,
                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  // Node index.
  std::uint32_t largest = 0;
  for (const auto& r : records) largest = std::max(largest, r.id);
  if (largest >= kMaxNodes)
    orlix::invariant_failure("invariant check failed: NUMA node ID " + std::to_string(largest) +
                             " exceeds maximum limit of 1024");
  t.node_index.assign(static_cast<std::size_t>(largest) + 1, kNoIndex);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (t.node_index[records[i].id] != kNoIndex)
      orlix::invariant_failure("invariant check failed: duplicate NUMA node ID " + std::to_string(records[i].id) +
                               " found in topology");
    t.node_index[records[i].id] = i;
  }

  // Nearest rows: the other nodes by distance, ties in record order.
  const std::size_t count = records.size();
  t.nearest.clear();
  if (count > 1) t.nearest.reserve(count * (count - 1));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> row;  // (node number, distance)
  row.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    row.clear();
    const auto& d = records[i].distances;
    for (std::size_t j = 0; j < count; ++j) {
      if (j == i) continue;
      const std::size_t at = largest < d.size() ? records[j].id : j;
      row.emplace_back(records[j].id, at < d.size() ? d[at] : kRemoteDistance);
    }
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [node, distance] : row) t.nearest.push_back(node);
  }

  // Processor map: a processor claimed by two nodes ends with the later one.
  std::uint64_t length = std::max<std::uint64_t>(t.processor_count, 1);
  for (const auto& [cpu, node] : pairs) length = std::max<std::uint64_t>(length, std::uint64_t{cpu} + 1);
  if (length > kMaxProcessors)
    orlix::invariant_failure("invariant check failed: processor count " + std::to_string(length) +
                             " exceeds maximum limit of 32768");
  t.processor_to_node.assign(length, kNoNode);
  for (const auto& [cpu, node] : pairs) t.processor_to_node[cpu] = node;

  t.nodes = std::move(records);
  t.nodes.shrink_to_fit();
}

std::optional<std::vector<CacheInfo>> cache_records(
    const std::optional<std::vector<orlix::platform::RawCache>>& raw) {
  if (!raw) return std::nullopt;
  std::vector<CacheInfo> out;
  for (const auto& r : *raw) {
    if (r.level < 1 || r.level > 3 || r.size == 0 || r.line_size > 0xFFFF) continue;
    std::vector<std::uint32_t> processors;
    for (std::uint32_t p : r.processors)
      if (p < kMaxProcessors) processors.push_back(p);
    if (processors.empty()) continue;
    CacheInfo info;
    if (r.line_size != 0) info.line_size = static_cast<std::uint16_t>(r.line_size);
    info.processors = std::move(processors);
    info.size = r.size;
    info.level = r.level;
    // The same cache seen again (from another of its processors, or as the instruction half of a pair of
    // equal caches) is listed once.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const CacheInfo& c) {
      return c.level == info.level && c.size == info.size && c.line_size == info.line_size &&
             c.processors == info.processors;
    });
    if (seen) continue;
    info.processors.shrink_to_fit();
    out.push_back(std::move(info));
  }
  if (out.empty()) return std::nullopt;
  out.shrink_to_fit();
  return out;
}

}  // namespace detail

TopologySource TopologySource::live() {
  TopologySource s;
  s.processor_count = orlix::platform::processor_count();
  return s;
}

CpuTopology CpuTopology::build() { return build_from(TopologySource::live()); }

CpuTopology CpuTopology::build_from(const TopologySource& source) {
  namespace platform = orlix::platform;
  const auto highest = platform::numa_highest_node(source.sysfs_root);
  if (!highest || *highest >= kMaxNodes) return detail::single_node(source.processor_count);

  CpuTopology t;
  t.processor_count = 0;
  std::vector<NumaNode> records;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(std::max<std::uint32_t>(source.processor_count, 1));
  for (std::uint32_t id = 0; id <= *highest; ++id) {
    auto cpus = platform::numa_node_cpus(id, kMaxProcessors, source.sysfs_root);
    if (!cpus || cpus->total == 0) continue;  // no such node, or a node with memory only
    NumaNode node;
    node.processors = std::move(cpus->below_limit);
    node.processors.shrink_to_fit();
    for (std::uint32_t cpu : node.processors) {
      pairs.emplace_back(cpu, id);
      t.processor_count = std::max<std::uint64_t>(t.processor_count, std::uint64_t{cpu} + 1);
    }
    node.distances.assign(static_cast<std::size_t>(*highest) + 1, kRemoteDistance);
    node.distances[id] = kLocalDistance;
    node.id = id;
    records.push_back(std::move(node));
  }
  if (records.empty()) return detail::single_node(source.processor_count);

  detail::assemble_node_tables(t, std::move(records), pairs);
  if (t.processor_count == 0) t.processor_count = 1;
  t.caches = detail::cache_records(platform::read_caches(kMaxProcessors, source.sysfs_root));
  return t;
}

std::span<const std::uint32_t> CpuTopology::nearest_nodes(std::uint32_t node) const {
  if (node >= node_index.size() || node_index[node] == kNoIndex || nodes.size() < 2) return {};
  const std::uint64_t width = nodes.size() - 1;
  const std::uint64_t row = node_index[node];
  // row < nodes.size() ≤ 1024 here, so neither product nor sum can overflow.
  const std::uint64_t start = row * width;
  if (start + width > nearest.size()) return {};
  return std::span<const std::uint32_t>(nearest).subspan(start, width);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> current_cpu_and_node() {
  const auto where = orlix::platform::current_cpu_and_node();
  if (!where.valid) return std::nullopt;
  return std::make_pair(where.cpu, where.node);
}

}  // namespace cadrix
