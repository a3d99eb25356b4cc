// The four entry points: classification, the small-object fast path, the free path for small and large
// blocks, reallocation and zeroed allocation.
//
// Cost of the common cases: an allocation is a table load, a thread-local read, a page read and a free-list
// pop; a free by the owner is address masking, one segment read and a free-list push. Neither takes a lock
// or makes an atomic operation; atomics appear only when a block crosses threads.
#include <cstring>

#include "alloc/config.hpp"
#include "alloc/detail/heap.hpp"
#include "alloc/detail/large.hpp"
#include "alloc/detail/os.hpp"
#include "alloc/detail/profiler_hooks.hpp"
#include "alloc/detail/redzone.hpp"
#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "platform/thread.hpp"

namespace dwellmire {

namespace {

constexpr ThreadBlock initial_thread_block() {
  ThreadBlock b{};
  b.rng_state = 81985529216486895ull;  // 0x0123456789ABCDEF: every thread samples the same sequence
  return b;
}

constinit thread_local ThreadBlock t_block = initial_thread_block();

constexpr std::uint64_t kSignedMax = ~std::uint64_t{0} >> 1;

void on_thread_exit(void* heap) { heap_on_thread_exit(static_cast<ThreadHeap*>(heap)); }

// The key whose destructor hands a thread's heap back when the thread exits. Made once per process.
const orlix::platform::ThreadExitKey* exit_key() noexcept {
  static const auto key = orlix::platform::ThreadExitKey::create(&on_thread_exit);
  return key.has_value() ? &key.value() : nullptr;
}

inline bool is_pow2(std::uint64_t x) noexcept { return x != 0 && (x & (x - 1)) == 0; }

// Registers the thread-exit hand-over and takes the thread's heap into use. Null when the thread's heap was
// already released (the thread is exiting) or the hand-over cannot be registered: such a thread gets no
// segment, since one left owned by a thread that has gone would be written by the next thread given its id.
ThreadHeap* take_heap_into_use(ThreadBlock& tb) noexcept {
  if (tb.heap_state == kHeapNone) {
    const orlix::platform::ThreadExitKey* key = exit_key();
    if (key == nullptr) {
      tb.heap_state = kHeapReleased;
    } else {
      tb.thread_id = os::thread_id();
      key->set(&tb.heap);
      tb.heap_state = kHeapLive;
    }
  }
  tb.heap_ptr = &tb.heap;
  return &tb.heap;
}

void* alloc_small_slow(std::size_t c, std::uint64_t b, std::uint64_t align, ThreadHeap* heap) noexcept {
  ThreadBlock& tb = t_block;
  if (heap == nullptr) {
    if (!AllocConfig::loaded()) AllocConfig::load_from_env();
    heap = tb.heap_ptr != nullptr ? tb.heap_ptr : take_heap_into_use(tb);
  }
  // After the exit hand-over the emptied heap must not gain segments again: the rest of this thread's
  // requests become large blocks.
  if (tb.heap_state == kHeapLive && !heap->busy) {
    heap->busy = 1;
    void* block = heap_refill(heap, c);
    heap->busy = 0;
    if (block != nullptr) return block;
  }
  return alloc_large(b, align);
}

inline void* alloc_small(std::size_t c, std::uint64_t b, std::uint64_t align) noexcept {
  ThreadHeap* heap = t_block.heap_ptr;
  if (heap == nullptr || heap->busy) return alloc_small_slow(c, b, align, heap);
  SmallPage* page = heap->available[c];
  if (page == nullptr) return alloc_small_slow(c, b, align, heap);
  void* block;
  if (page->free_list != nullptr) {
    block = pop_local_free(page);
  } else if (page->bump_index < BLOCKS_PER_PAGE[page->size_class]) {
    block = reinterpret_cast<void*>(page_start(page) + page->bump_index * page->block_size);
    ++page->bump_index;
  } else if ((page->remote_frees.load(std::memory_order_relaxed) & kAddressMask) != 0 &&
             reclaim_remote_frees(page) != 0) {
    if (page->free_list == nullptr) {
      orlix::invariant_failure("invariant: reclaimed remote frees populate the page-local free list");
    }
    block = pop_local_free(page);
  } else {
    return alloc_small_slow(c, b, align, heap);
  }
  hand_out(page);
  return block;
}

// Classification of a request; no profiler hook. `fresh` as for `alloc_large` (false for a class block).
inline void* alloc_impl(std::uint64_t size, std::uint64_t align, bool* fresh = nullptr) noexcept {
  if (size == 0 || size > kSignedMax || align > kSegmentSize || !is_pow2(align)) return nullptr;
  const std::uint64_t b = size > align ? size : align;
  std::size_t c;
  if (align <= 16) {
    if (size > kSmallLimit) return alloc_large(b, align, fresh);
    c = SIZE_CLASS_TABLE[b];
  } else {
    const std::uint64_t r = (b + align - 1) & ~(align - 1);
    if (r > kSmallLimit) return alloc_large(b, align, fresh);
    c = SIZE_CLASS_TABLE[r];
    if (CLASS_SIZES[c] % align != 0) return alloc_large(b, align, fresh);
  }
  return alloc_small(c, b, align);
}

inline void* alloc_hooked(std::uint64_t size, std::uint64_t align, bool* fresh = nullptr) noexcept {
  void* p = alloc_impl(size, align, fresh);
  if (p != nullptr && profiling_active()) allocation_hook(p, size);
  return p;
}

void free_block(void* ptr) noexcept {
  if (ptr == nullptr) return;
  Segment* seg = segment_of(ptr);
  const std::size_t index = page_index_of(ptr);
  SmallPage* page = &seg->pages[index];
  if (profiling_active()) sample_free(ptr);
  if (index == 0 || page->block_size == 0) {
    std::uint64_t header;
    std::memcpy(&header, static_cast<char*>(ptr) - 8, sizeof header);
    free_large(ptr, header);
    return;
  }
  // Another thread's block, or one of an unowned segment: only the remote list may be touched. A stale read
  // of the owner fields can only send an owner's own free this way, which is always correct.
  ThreadHeap* heap = seg->owner_heap;
  if (seg->owner_thread != t_block.thread_id || heap == nullptr) {
    push_remote_free(page, ptr);
    return;
  }
  if (page->live_blocks == 0 || ptr == page->free_list) os::fail_fast();  // double free
  const std::size_t c = page->size_class;
  if (page->list_state == ListState::Full) {
    if (heap->busy) {
      push_remote_free(page, ptr);
      return;
    }
    *static_cast<void**>(ptr) = page->free_list;
    page->free_list = ptr;
    const bool emptied = --page->live_blocks == 0;
    if (emptied && !seg->is_current) seg->live_pages &= ~(std::uint32_t{1} << index);
    heap->busy = 1;
    heap_move_page_to_available(page, true, emptied, heap, seg, c);
    heap->busy = 0;
    return;
  }
  if (page->live_blocks != 1 || seg == heap->current_segment) {
    *static_cast<void**>(ptr) = page->free_list;
    page->free_list = ptr;
    --page->live_blocks;
    return;
  }
  // The free empties a page outside the current segment.
  if (heap->busy) {
    push_remote_free(page, ptr);
    return;
  }
  heap->busy = 1;
  *static_cast<void**>(ptr) = page->free_list;
  page->free_list = ptr;
  page->live_blocks = 0;
  if (!seg->is_current) seg->live_pages &= ~(std::uint32_t{1} << index);
  heap_move_page_to_available(page, false, true, heap, seg, c);
  if (++heap->slow_events >= 64) heap_flush(heap);
  heap->busy = 0;
}

// The usable size that in-place growth may use.
std::uint64_t usable_size(void* ptr) noexcept {
  const std::size_t index = page_index_of(ptr);
  const SmallPage* page = &segment_of(ptr)->pages[index];
  if (index == 0 || page->block_size == 0) return large_usable_size(ptr);
  return page->block_size;
}

bool stays_in_place(void* ptr, std::uint64_t old_size, std::uint64_t align, std::uint64_t new_size) noexcept {
  const bool growing = new_size > old_size;
  if (old_size <= kSmallLimit && align <= 16) {
    if (growing) {
      const std::uint64_t b = old_size > align ? old_size : align;
      return new_size <= CLASS_SIZES[SIZE_CLASS_TABLE[b]];
    }
    return new_size >= old_size / 2;
  }
  if (growing) return new_size <= usable_size(ptr);
  if (new_size >= old_size / 2) return true;
  const std::uint64_t d = new_size > align ? new_size : align;
  const bool fits_small = align <= 16 && d <= kSmallLimit;
  const bool saves_pages = ((d + 65535) & ~std::uint64_t{65535}) < usable_size(ptr);
  return !(fits_small || saves_pages);
}

}  // namespace

ThreadBlock& thread_block() noexcept { return t_block; }

void* LocalAllocator::alloc(std::size_t size, std::size_t align) noexcept {
  void* p = alloc_hooked(size, align);
  redzone::mark_live(p, size, align);
  return p;
}

void LocalAllocator::dealloc(void* ptr, std::size_t, std::size_t) noexcept {
  redzone::mark_free(ptr);
  free_block(ptr);
}

void* LocalAllocator::realloc(void* ptr, std::size_t size, std::size_t align, std::size_t new_size) noexcept {
  if (ptr == nullptr) {
    if (new_size == 0) return nullptr;
    void* p = alloc_hooked(new_size, align);
    redzone::mark_live(p, new_size, align);
    return p;
  }
  if (new_size == 0) {
    redzone::mark_free(ptr);
    free_block(ptr);
    return nullptr;
  }
  if (stays_in_place(ptr, size, align, new_size)) {
    redzone::mark_free(ptr);
    redzone::mark_live(ptr, new_size, align);
    return ptr;
  }
  if (new_size > kSignedMax || align > kSegmentSize) return nullptr;
  void* p = alloc_hooked(new_size, align);
  if (p == nullptr) return nullptr;
  redzone::mark_live(p, new_size, align);
  std::memcpy(p, ptr, size < new_size ? size : new_size);
  redzone::mark_free(ptr);
  free_block(ptr);
  return p;
}

void* LocalAllocator::alloc_zeroed(std::size_t size, std::size_t align) noexcept {
  bool fresh = false;
  void* p = alloc_hooked(size, align, &fresh);
  redzone::mark_live(p, size, align);
  // A block in a mapping just made for it reads as zero already: clearing it would only fault in every page
  // of it now instead of when it is first written.
  if (p != nullptr && !fresh) std::memset(p, 0, size);
  return p;
}

bool collect_thread_heap() noexcept {
  ThreadBlock& tb = t_block;
  if (tb.heap_state != kHeapLive || tb.heap.busy) return false;
  tb.heap.busy = 1;
  heap_collect(&tb.heap);
  tb.heap.busy = 0;
  return true;
}

bool has_thread_heap() noexcept { return t_block.heap_state == kHeapLive; }

void record_allocation_failed(std::size_t bytes) noexcept { orlix::allocation_failure_abort(bytes); }

void buffer_failed(std::size_t bytes) { orlix::buffer_allocation_failure(bytes); }

}  // namespace dwellmire
