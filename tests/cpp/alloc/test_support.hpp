// Helpers shared by the allocator tests.
#pragma once

#include <cstdint>

#include "alloc/detail/heap.hpp"
#include "alloc/detail/os.hpp"
#include "alloc/detail/pool.hpp"
#include "alloc/detail/segment.hpp"

namespace dwellmire::testing {

inline bool is_large(const void* p) {
  return page_index_of(p) == 0 || page_of(p)->block_size == 0;
}
inline std::uint64_t block_size_of(const void* p) { return page_of(p)->block_size; }
inline std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Places the calling thread (and every thread that asks afterwards) on a chosen NUMA node.
template <std::uint32_t Node>
os::CpuAndNode fixed_node() {
  return os::CpuAndNode{true, 0, Node};
}

class NodeOverride {
 public:
  explicit NodeOverride(os::NodeQuery q) {
    os::set_node_query_for_testing(q);
    forget_thread_node_for_testing();
  }
  ~NodeOverride() {
    os::set_node_query_for_testing(nullptr);
    forget_thread_node_for_testing();
  }
};

// Empties every pool so that a test starts from a known state.
inline void clean_pools() { purge_segments(); }

}  // namespace dwellmire::testing
