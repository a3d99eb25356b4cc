// Thread heaps: the per-thread state of the small-object path.
//
// A heap owns segments and files their pages on three kinds of doubly linked lists: per class an `available`
// list (its head is the only page the fast path looks at) and a `full` list, and one list of `empty_pages`
// that any class may re-format. Only the owning thread touches a heap and the non-atomic fields of its pages;
// other threads reach a page only by pushing on its `remote_frees` word.
//
// The heap lives in the thread's thread-local block next to the thread's other allocator state. It is created
// by the thread's first small allocation that reaches the slow path and handed back to the pools when the
// thread exits; after that the thread's remaining small requests are served as large blocks, so that no
// segment ever stays owned by a thread that has gone (its id may be given to a new thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "alloc/detail/segment.hpp"
#include "alloc/detail/size_class.hpp"

namespace dwellmire {

struct ThreadHeap {
  SmallPage* available[kClassCount];
  SmallPage* full[kClassCount];
  SmallPage* empty_pages;
  Segment* current_segment;
  std::uint64_t next_page_index;  // 32: nothing left to carve
  Segment* segments;              // owned segments, newest first
  std::uint64_t segment_count;
  std::uint64_t slow_events;  // refills and page-emptying frees since the last flush
  std::uint8_t busy;          // set while the heap runs one of its own slow operations
};

enum HeapState : std::uint8_t { kHeapNone = 0, kHeapLive = 1, kHeapReleased = 2 };

// The allocator's thread-local block. Trivially destructible and zero-initialised, so it stays readable for
// every thread-exit handler, including those that run after the heap was released.
struct ThreadBlock {
  ThreadHeap heap;
  ThreadHeap* heap_ptr;  // null until the heap is taken into use; stays set after release
  std::uint8_t heap_state;
  std::uint64_t thread_id;  // cached system thread id, 0 until the heap is created
  // NUMA node cache of the pools.
  std::uint8_t node_known;
  std::uint32_t node;
  std::uint32_t pool_misses;
  // Sampler state.
  std::int64_t sample_countdown;
  std::uint8_t in_profiler;
  std::uint8_t holds_stack_walk_lock;
  std::uint64_t rng_state;
};

ThreadBlock& thread_block() noexcept;

// Page lists.
void page_list_push(SmallPage** head, SmallPage* page, ListState state) noexcept;
void page_list_unlink(ThreadHeap* heap, SmallPage* page) noexcept;
SmallPage** page_list_head(ThreadHeap* heap, SmallPage* page) noexcept;

// A block of class `c` counted live in its page, or null when no segment can be had. `busy` is set.
void* heap_refill(ThreadHeap* heap, std::size_t c) noexcept;
// Re-files a page after a local free changed its fill.
void heap_move_page_to_available(SmallPage* page, bool was_full, bool became_empty, ThreadHeap* heap,
                                 Segment* segment, std::size_t c) noexcept;
// Reclaims remote frees of pages with live blocks, files emptied pages for reuse and releases empty segments
// beyond the third.
void heap_collect(ThreadHeap* heap) noexcept;
// `slow_events` back to 0 and a collection, with `busy` set (left alone when already set).
void heap_flush(ThreadHeap* heap) noexcept;
// Hands every segment to the pools; runs once, when the owning thread exits.
void heap_on_thread_exit(ThreadHeap* heap) noexcept;

// Owner-side take-back of a page's remote list into its local free list. Returns the number of blocks (0 when
// the list was empty). A malformed list ends the process.
std::uint64_t reclaim_remote_frees(SmallPage* page) noexcept;
// Owner-side: reclaims the remote frees of every page marked live in `segment` and returns the blocks still
// live in them.
std::uint64_t reclaim_live_pages(Segment* segment) noexcept;
// Any thread: pushes a block on its page's remote list.
void push_remote_free(SmallPage* page, void* block) noexcept;
[[noreturn]] void fail_fast_corrupt() noexcept;

// Pops the head of a page's local free list after checking that it lies inside the page: a link that leaves
// its page or is misaligned is heap corruption.
inline void* pop_local_free(SmallPage* page) noexcept {
  const auto b = reinterpret_cast<std::uintptr_t>(page->free_list);
  const std::uintptr_t start = page_start(page);
  if (b < start || (b & 15) != 0 || b + page->block_size > start + kPageSize) [[unlikely]] fail_fast_corrupt();
  page->free_list = *reinterpret_cast<void**>(b);
  return reinterpret_cast<void*>(b);
}
// Counts a block handed out of a page.
inline void hand_out(SmallPage* page) noexcept {
  if (page->live_blocks++ == 0) segment_of(page)->live_pages |= std::uint32_t{1} << page->page_index;
}

}  // namespace dwellmire
