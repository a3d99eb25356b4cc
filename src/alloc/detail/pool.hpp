// Pools of unowned segments and of freed large-block mappings, kept per NUMA node.
//
// Both pools are built from one list type: a spin lock byte, a head word (low 48 bits the first entry, top 16
// bits a tag bumped on every change) and an entry count, each on a cache line of its own so that threads
// reading the count for a limit check do not disturb the lock holder. Entries are segment headers linked
// through their `pool_link`. No code path ever holds two list locks.
//
//   retained pool   empty segments kept for reuse, at most `max_retained_segments` per node list
//   abandoned pool  segments whose owner thread exited while blocks were still in use; adopted by the next
//                   heap that needs a segment, or released by a purge once drained
//   huge pool       freed large-block mappings of up to 16 MiB, per node and per length class, with caps
//
// Lists are indexed by node modulo 16, so nodes 16 apart share lists.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "alloc/detail/segment.hpp"

namespace dwellmire {

inline constexpr std::size_t kNodeLists = 16;
inline constexpr std::size_t kHugeClasses = 11;
inline constexpr std::uint64_t kHugePoolLimit = std::uint64_t{16} << 20;  // longer mappings are never pooled

// One locked list of segment headers.
struct PoolList {
  alignas(64) std::atomic<std::uint8_t> lock_byte{0};
  alignas(64) std::atomic<std::uint64_t> head{0};
  alignas(64) std::atomic<std::uint64_t> count{0};

  // Spin with the pause hint; yield the processor after every 64 pauses. Never sleeps in the kernel.
  void lock() noexcept;
  void unlock() noexcept { lock_byte.store(0, std::memory_order_release); }

  // Lock held by the caller for all of these.
  void push_locked(Segment* entry) noexcept;
  Segment* pop_locked() noexcept;
  // Detaches the whole chain; the count is zeroed and its old value stored in `*taken`.
  Segment* detach_locked(std::uint64_t* taken) noexcept;
  // Puts a chain of `n` entries, linked through `pool_link` from `first` to `last`, in front of the list.
  void push_chain_locked(Segment* first, Segment* last, std::uint64_t n) noexcept;

  std::uint64_t size() const noexcept { return count.load(std::memory_order_relaxed); }
};

class SegmentPool {
 public:
  // One segment from the calling thread's node list, else from the other lists in ascending order with
  // wrap-around; null when every list is empty. Re-queries the thread's node on every 32nd miss.
  Segment* take() noexcept;
  // Pushes onto the list of the segment's node.
  void push(Segment* segment) noexcept;
  // Pops from list `index` (0-15), null when empty.
  Segment* pop_list(std::size_t index) noexcept;

  PoolList& list(std::size_t index) noexcept { return lists_[index]; }
  std::uint64_t count(std::size_t index) const noexcept { return lists_[index].size(); }

 private:
  PoolList lists_[kNodeLists];
};

struct HugeNode {
  PoolList classes[kHugeClasses];
  alignas(64) std::atomic<std::uint64_t> blocks{0};
};

class HugePool {
 public:
  // Takes ownership of a freed large block's header: pools it by node and length class while the class is
  // below its cap, otherwise releases the mapping (a refused release is ignored).
  void put(Segment* header) noexcept;
  // A header whose mapping is at least `need` bytes from node list `node` (0-15), scanning classes from
  // `first_class` upward; null when none fits.
  Segment* take(std::uint64_t need, std::size_t node, std::size_t first_class) noexcept;
  // The calling thread's node first, then the following nodes with wrap-around.
  Segment* take_nearest(std::uint64_t need, std::size_t first_class) noexcept;

  HugeNode& node(std::size_t index) noexcept { return nodes_[index]; }
  std::uint64_t node_blocks(std::size_t index) const noexcept {
    return nodes_[index].blocks.load(std::memory_order_relaxed);
  }
  std::uint64_t class_count(std::size_t index, std::size_t cls) const noexcept {
    return nodes_[index].classes[cls].size();
  }

 private:
  HugeNode nodes_[kNodeLists];
};

// Class of a mapping length when it is pooled: 0 up to 16 KiB, else ceil(log2 L) - 14 (class 8 holds
// (2 MiB, 4 MiB], 9 (4, 8], 10 (8, 16]).
std::size_t huge_class_of_length(std::uint64_t length) noexcept;
// First class a take for mapping length `need` scans: floor(log2(need - 1)) - 13 up to 16 MiB, else 10.
std::size_t huge_first_class(std::uint64_t need) noexcept;
// Entries a node keeps per class: min(16384 >> c, 1024).
std::uint64_t huge_class_cap(std::size_t cls) noexcept;

// The process-wide pools.
SegmentPool& retained_pool() noexcept;
SegmentPool& abandoned_pool() noexcept;
HugePool& huge_pool() noexcept;

// The calling thread's NUMA node, cached per thread; 0 when the system cannot tell.
std::uint32_t thread_node() noexcept;
// Asks the system again and refreshes the cache.
std::uint32_t refresh_thread_node() noexcept;
// Forgets the calling thread's cached node and miss count (tests that change the node query).
void forget_thread_node_for_testing() noexcept;

// A retained segment (header reset), else an abandoned one (pages untouched, for adoption), else null.
Segment* take_pooled_segment() noexcept;
// `take_pooled_segment`, else a newly mapped segment on the thread's node, else null.
Segment* acquire_segment() noexcept;
// An empty, unowned segment: kept in the retained pool below its limit, otherwise unmapped; kept anyway when
// the system refuses to unmap it.
void release_segment(Segment* segment) noexcept;
// A segment with live blocks whose owner fields are already cleared.
void abandon_segment(Segment* segment) noexcept;

// Sweeps the abandoned pool (drained segments are released), unmaps every retained segment and every pooled
// large-block mapping. Runs on the purge thread while other threads allocate.
void purge_segments() noexcept;

// Retained-pool limit per node list: 1024 until configured.
std::uint64_t max_retained_segments() noexcept;
void set_max_retained_segments(std::uint64_t limit) noexcept;

}  // namespace dwellmire
