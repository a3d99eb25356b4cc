// cadrix: the machine's processors, NUMA nodes and caches as plain tables.
//
// `CpuTopology::build` asks the operating system afresh on every call (nothing is cached here) and returns a
// value the caller owns. Processors are numbered as the system numbers them; nodes carry the system's node
// numbers. Numbering may have gaps (a node's processors need not follow the previous node's), and the tables
// keep those gaps rather than renumbering. Users: the executor's worker spawner (through `numa_worker_nodes`)
// and the cache-size probe; the allocator asks `current_cpu_and_node`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/topology.hpp"

namespace cadrix {

// Processor indices at or above this are dropped wherever they turn up; node numbers stay below kMaxNodes.
inline constexpr std::uint32_t kMaxProcessors = 32'768;
inline constexpr std::uint32_t kMaxNodes = 1'024;
inline constexpr std::uint32_t kNoNode = 0xFFFF'FFFF;
inline constexpr std::uint64_t kNoIndex = 0xFFFF'FFFF'FFFF'FFFF;
// ACPI's distances: local and remote. No distance is asked of the system.
inline constexpr std::uint32_t kLocalDistance = 10;
inline constexpr std::uint32_t kRemoteDistance = 20;

struct NumaNode {
  std::vector<std::uint32_t> processors;  // ascending
  std::vector<std::uint32_t> distances;   // one entry per node number 0..highest: 10 for itself, 20 otherwise
  std::uint32_t id = 0;

  friend bool operator==(const NumaNode&, const NumaNode&) = default;
};

struct CacheInfo {
  std::optional<std::uint16_t> line_size;  // absent when the system reports 0
  std::vector<std::uint32_t> processors;   // processors sharing the cache, ascending
  std::uint64_t size = 0;                  // bytes
  std::uint32_t level = 0;                 // 1, 2 or 3

  friend bool operator==(const CacheInfo&, const CacheInfo&) = default;
};

// Where the system answers come from: the live system, or a fake sysfs tree and processor count in tests.
struct TopologySource {
  std::string sysfs_root{orlix::platform::kSysfsRoot};
  // The system's processor count; used for the single-node fallback (0 counts as 1).
  std::uint32_t processor_count = 0;

  static TopologySource live();
};

struct CpuTopology {
  std::vector<NumaNode> nodes;                    // nodes with processors, ascending node number
  std::vector<std::uint32_t> processor_to_node;   // by processor index; kNoNode where no node lists it
  std::vector<std::uint64_t> node_index;          // by node number: position in `nodes`, or kNoIndex
  std::vector<std::uint32_t> nearest;             // per node in `nodes` order: the others, nearest first
  std::uint64_t processor_count = 1;              // highest listed processor + 1 (gaps included), at least 1
  std::optional<std::vector<CacheInfo>> caches;   // absent when the system gives nothing usable

  // Never fails for odd system answers (it falls back to one node); stops with an invariant failure only
  // when the tables' own limits would break.
  static CpuTopology build();
  static CpuTopology build_from(const TopologySource& source);

  // The row of `nearest` for node number `node`; empty for unknown nodes and for machines of one node.
  std::span<const std::uint32_t> nearest_nodes(std::uint32_t node) const;

  friend bool operator==(const CpuTopology&, const CpuTopology&) = default;
};

// The processor the calling thread runs on and its node, or none when the system cannot say (or the values
// are beyond the limits). Allocates nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> current_cpu_and_node();

// The view of the topology the worker spawner uses. Processor indices and node numbers are machine words.
struct SchedulerNode {
  std::vector<std::size_t> processors;
  std::vector<std::uint32_t> distances;
  std::uint32_t id = 0;
};

struct SchedulerCache {
  std::vector<std::size_t> processors;
  std::uint64_t size = 0;
  std::uint32_t level = 0;
};

struct SchedulerTopology {
  std::vector<SchedulerNode> nodes;
  std::vector<std::vector<std::size_t>> nearest_by_node;       // per node, its nearest_nodes row
  std::vector<std::optional<std::size_t>> processor_nodes;     // by processor index
  std::uint64_t processor_count = 1;
  std::optional<std::vector<SchedulerCache>> caches;

  // The node of worker `worker`: the entry of processor (worker mod processor_count), none in a gap.
  std::optional<std::size_t> worker_node(std::size_t worker) const;
};

// Turns a topology into the spawner's view; consumes it.
SchedulerTopology numa_worker_nodes(CpuTopology topology);

namespace detail {

// The steps of `build` after the system has been asked, exposed so that tests can feed them answers no real
// system gives. `records` in ascending node order; `pairs` the (processor, node) pairs in the order met.
void assemble_node_tables(CpuTopology& topology, std::vector<NumaNode> records,
                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs);

// The cache records from the system's raw cache report (report order, one entry per processor and cache).
std::optional<std::vector<CacheInfo>> cache_records(const std::optional<std::vector<orlix::platform::RawCache>>& raw);

CpuTopology single_node(std::uint32_t processors);

}  // namespace detail

}  // namespace cadrix
