// Thread heaps around the fast path: page supply (refill), page re-filing after frees, the periodic sweep
// of owned segments, and the hand-over of every segment when the owning thread exits.
#include "alloc/detail/heap.hpp"
#include "alloc/detail/os.hpp"
#include "alloc/detail/pool.hpp"

namespace dwellmire {

namespace {

constexpr std::size_t kFullScanLimit = 128;
constexpr std::size_t kEmptyScanLimit = 16;
constexpr std::uint64_t kFlushEvery = 64;

inline std::uint32_t page_bit(const SmallPage* page) noexcept { return std::uint32_t{1} << page->page_index; }

bool has_remote(const SmallPage* page) noexcept {
  // An unordered look that only decides whether to try the exchange.
  return (page->remote_frees.load(std::memory_order_relaxed) & kAddressMask) != 0;
}

void move_page(ThreadHeap* heap, SmallPage* page, SmallPage** head, ListState state) noexcept {
  page_list_unlink(heap, page);
  page_list_push(head, page, state);
}

// A page takes up class `c`: no free block, nothing carved, on the class's available list.
void format_page(ThreadHeap* heap, SmallPage* page, std::size_t c) noexcept {
  page->block_size = CLASS_SIZES[c];
  page->size_class = static_cast<std::uint8_t>(c);
  if (page->live_blocks != 0) {
    page->live_blocks = 0;
    Segment* s = segment_of(page);
    if (!s->is_current) s->live_pages &= ~page_bit(page);
  }
  page->bump_index = 0;
  page->free_list = nullptr;
  page_list_push(&heap->available[c], page, ListState::Available);
}

void* take_reclaimed(SmallPage* page) noexcept {
  reclaim_remote_frees(page);
  void* b = pop_local_free(page);
  hand_out(page);
  return b;
}

void segments_push(ThreadHeap* heap, Segment* s) noexcept {
  s->prev_owned = nullptr;
  s->next_owned = heap->segments;
  if (heap->segments != nullptr) heap->segments->prev_owned = s;
  heap->segments = s;
  ++heap->segment_count;
}

void segments_unlink(ThreadHeap* heap, Segment* s) noexcept {
  if (s->prev_owned != nullptr) s->prev_owned->next_owned = s->next_owned;
  else heap->segments = s->next_owned;
  if (s->next_owned != nullptr) s->next_owned->prev_owned = s->prev_owned;
  s->next_owned = nullptr;
  s->prev_owned = nullptr;
  --heap->segment_count;
}

// Lists the pages of a segment taken from the abandoned pool by their fill. Returns one empty page (to be
// formatted by the caller) or null when every page still holds blocks.
SmallPage* adopt_segment(ThreadHeap* heap, Segment* s) noexcept {
  heap->next_page_index = kPagesPerSegment;
  s->listed_pages = 0;
  SmallPage* set_aside = nullptr;
  for (std::size_t j = 1; j < kPagesPerSegment; ++j) {
    SmallPage* page = &s->pages[j];
    if (page->block_size != 0) {
      if (has_remote(page)) reclaim_remote_frees(page);
      if (page->live_blocks > 0) {
        const std::size_t c = page->size_class;
        if (page->live_blocks < BLOCKS_PER_PAGE[c]) page_list_push(&heap->available[c], page, ListState::Available);
        else page_list_push(&heap->full[c], page, ListState::Full);
        continue;
      }
    }
    if (set_aside == nullptr) set_aside = page;
    else page_list_push(&heap->empty_pages, page, ListState::Empty);
  }
  return set_aside;
}

}  // namespace

// --- page lists ------------------------------------------------------------------------------------------------

void page_list_push(SmallPage** head, SmallPage* page, ListState state) noexcept {
  page->prev = nullptr;
  page->next = *head;
  if (*head != nullptr) (*head)->prev = page;
  *head = page;
  page->list_state = state;
  segment_of(page)->listed_pages |= page_bit(page);
}

SmallPage** page_list_head(ThreadHeap* heap, SmallPage* page) noexcept {
  switch (page->list_state) {
    case ListState::Available: return &heap->available[page->size_class];
    case ListState::Full: return &heap->full[page->size_class];
    case ListState::Empty: return &heap->empty_pages;
    case ListState::Unlisted: break;
  }
  return nullptr;
}

void page_list_unlink(ThreadHeap* heap, SmallPage* page) noexcept {
  SmallPage** head = page_list_head(heap, page);
  if (head == nullptr) return;
  if (page->prev != nullptr) page->prev->next = page->next;
  else *head = page->next;
  if (page->next != nullptr) page->next->prev = page->prev;
  page->next = nullptr;
  page->prev = nullptr;
  page->list_state = ListState::Unlisted;
  segment_of(page)->listed_pages &= ~page_bit(page);
}

// --- free lists ------------------------------------------------------------------------------------------------

void fail_fast_corrupt() noexcept { os::fail_fast(); }

std::uint64_t reclaim_remote_frees(SmallPage* page) noexcept {
  const std::uint64_t old = page->remote_frees.exchange(0, std::memory_order_seq_cst);
  const std::uint64_t first = old & kAddressMask;
  if (first == 0) return 0;
  const std::uint64_t n = old >> kTagShift;
  if (page->live_blocks < n) os::fail_fast();
  page->live_blocks -= n;
  Segment* s = segment_of(page);
  if (page->live_blocks == 0 && !s->is_current) s->live_pages &= ~page_bit(page);

  // The list must hold exactly n blocks of this page; a walk bounded by n also stops on a cycle.
  const std::uintptr_t start = page_start(page);
  const std::uintptr_t end = start + kPageSize;
  const std::uint64_t bs = page->block_size;
  std::uint64_t seen = 0;
  std::uintptr_t b = first;
  std::uintptr_t last = 0;
  while (b != 0) {
    if (b < start || (b & 15) != 0 || b + bs > end || ++seen > n) os::fail_fast();
    last = b;
    b = *reinterpret_cast<std::uintptr_t*>(b);
  }
  if (seen != n) os::fail_fast();
  *reinterpret_cast<void**>(last) = page->free_list;
  page->free_list = reinterpret_cast<void*>(first);
  return n;
}

void push_remote_free(SmallPage* page, void* block) noexcept {
  const auto a = reinterpret_cast<std::uint64_t>(block);
  if (a > kAddressMask) os::fail_fast();
  std::uint64_t old = page->remote_frees.load(std::memory_order_seq_cst);
  for (;;) {
    if ((old & kAddressMask) == a) os::fail_fast();  // the same block freed twice in a row
    *static_cast<std::uint64_t*>(block) = old & kAddressMask;
    const std::uint64_t count = ((old >> kTagShift) + 1) & 0xFFFF;
    if (page->remote_frees.compare_exchange_weak(old, a | (count << kTagShift), std::memory_order_seq_cst)) {
      return;
    }
  }
}

// --- refill ----------------------------------------------------------------------------------------------------

void* heap_refill(ThreadHeap* heap, std::size_t c) noexcept {
  if (++heap->slow_events >= kFlushEvery) heap_flush(heap);
  const std::uint32_t per_page = BLOCKS_PER_PAGE[c];

  if (SmallPage* p = heap->available[c]) {
    // Blocks other threads gave back; the page stays in place even if it is full again.
    if (has_remote(p)) return take_reclaimed(p);
    move_page(heap, p, &heap->full[c], ListState::Full);
    if (SmallPage* q = heap->available[c]) {
      if (q->free_list != nullptr) {
        void* b = pop_local_free(q);
        hand_out(q);
        return b;
      }
      if (q->bump_index < per_page) {
        void* b = reinterpret_cast<void*>(page_start(q) + q->bump_index * q->block_size);
        ++q->bump_index;
        hand_out(q);
        return b;
      }
      if (has_remote(q)) return take_reclaimed(q);
    }
  }

  // A full page that other threads freed into.
  std::size_t scanned = 0;
  for (SmallPage* f = heap->full[c]; f != nullptr && scanned < kFullScanLimit; f = f->next, ++scanned) {
    if (!has_remote(f)) continue;
    void* b = take_reclaimed(f);
    if (f->live_blocks < per_page && f->list_state == ListState::Full) {
      move_page(heap, f, &heap->available[c], ListState::Available);
    }
    return b;
  }

  // A fresh page: an empty one, a carved one, or one from another segment.
  SmallPage* page = nullptr;
  while (page == nullptr) {
    if (heap->empty_pages != nullptr) {
      // Prefer pages of segments that still hold blocks, so that idle segments can drain and be released.
      SmallPage* pick = heap->empty_pages;
      std::size_t walked = 0;
      for (SmallPage* e = heap->empty_pages; e != nullptr && walked < kEmptyScanLimit; e = e->next, ++walked) {
        if (segment_of(e)->live_pages != 0) {
          pick = e;
          break;
        }
      }
      page_list_unlink(heap, pick);
      format_page(heap, pick, c);
      page = pick;
    } else if (heap->current_segment != nullptr && heap->next_page_index < kPagesPerSegment) {
      page = &heap->current_segment->pages[heap->next_page_index++];
      format_page(heap, page, c);
    } else {
      Segment* s = acquire_segment();
      if (s == nullptr) return nullptr;
      s->owner_thread = thread_block().thread_id;
      s->owner_heap = heap;
      segments_push(heap, s);
      if (heap->current_segment != nullptr && heap->current_segment != s) segment_tidy(heap->current_segment);
      s->is_current = 1;
      heap->current_segment = s;
      if (s->pages[1].block_size == 0) {
        heap->next_page_index = 2;
        page = &s->pages[1];
        format_page(heap, page, c);
      } else {
        SmallPage* spare = adopt_segment(heap, s);
        if (spare != nullptr) {
          format_page(heap, spare, c);
          page = spare;
        }
      }
    }
  }

  page->bump_index = 1;
  void* b = reinterpret_cast<void*>(page_start(page));
  hand_out(page);
  if (page->live_blocks >= per_page) move_page(heap, page, &heap->full[c], ListState::Full);
  return b;
}

// --- after a local free ----------------------------------------------------------------------------------------

void heap_move_page_to_available(SmallPage* page, bool was_full, bool became_empty, ThreadHeap* heap,
                                 Segment* segment, std::size_t c) noexcept {
  const bool in_current = segment == heap->current_segment;
  if (was_full) {
    if (!became_empty || in_current) move_page(heap, page, &heap->available[c], ListState::Available);
    else move_page(heap, page, &heap->empty_pages, ListState::Empty);
    return;
  }
  if (!became_empty || in_current) return;
  // The class's only page stays where the fast path finds it.
  if (heap->available[c] == page && page->next == nullptr) return;
  move_page(heap, page, &heap->empty_pages, ListState::Empty);
}

std::uint64_t reclaim_live_pages(Segment* segment) noexcept {
  std::uint64_t live = 0;
  // Page 0 holds the segment header.
  std::uint32_t bits = segment->live_pages & ~std::uint32_t{1};
  while (bits != 0) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(bits));
    bits &= bits - 1;
    SmallPage* page = &segment->pages[i];
    if (has_remote(page)) reclaim_remote_frees(page);
    live += page->live_blocks;
  }
  return live;
}

// --- sweep -----------------------------------------------------------------------------------------------------

void heap_collect(ThreadHeap* heap) noexcept {
  Segment* next = nullptr;
  for (Segment* s = heap->segments; s != nullptr; s = next) {
    next = s->next_owned;
    if (s == heap->current_segment) continue;
    if (s->live_pages != 0) {
      std::uint64_t live = 0;
      std::uint32_t bits = s->live_pages & ~std::uint32_t{1};
      while (bits != 0) {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(bits));
        bits &= bits - 1;
        SmallPage* page = &s->pages[i];
        if (has_remote(page)) reclaim_remote_frees(page);
        live += page->live_blocks;
        if (page->live_blocks == 0 &&
            (page->list_state == ListState::Available || page->list_state == ListState::Full)) {
          const bool lone_head = heap->available[page->size_class] == page && page->next == nullptr;
          if (!lone_head) move_page(heap, page, &heap->empty_pages, ListState::Empty);
        }
      }
      if (live > 0) continue;
    }
    // A heap keeps three segments once it has had them, so that a thread that frees everything and starts
    // again does not go back to the pools at once.
    if (heap->segment_count <= 3) continue;
    std::uint32_t listed = s->listed_pages;
    while (listed != 0) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(listed));
      listed &= listed - 1;
      page_list_unlink(heap, &s->pages[i]);
    }
    segments_unlink(heap, s);
    s->owner_thread = 0;
    s->owner_heap = nullptr;
    release_segment(s);
  }
}

void heap_flush(ThreadHeap* heap) noexcept {
  heap->slow_events = 0;
  if (heap->busy) {
    heap_collect(heap);
    return;
  }
  heap->busy = 1;
  heap_collect(heap);
  heap->busy = 0;
}

// --- thread exit -----------------------------------------------------------------------------------------------

void heap_on_thread_exit(ThreadHeap* heap) noexcept {
  thread_block().heap_state = kHeapReleased;
  if (heap->current_segment != nullptr) {
    segment_tidy(heap->current_segment);
    heap->current_segment = nullptr;
  }
  Segment* next = nullptr;
  for (Segment* s = heap->segments; s != nullptr; s = next) {
    next = s->next_owned;
    const std::uint64_t live = reclaim_live_pages(s);
    s->is_current = 0;
    s->owner_thread = 0;
    s->owner_heap = nullptr;
    s->next_owned = nullptr;
    s->prev_owned = nullptr;
    if (live == 0) release_segment(s);
    else abandon_segment(s);
  }
  for (std::size_t c = 0; c < kClassCount; ++c) {
    heap->available[c] = nullptr;
    heap->full[c] = nullptr;
  }
  heap->empty_pages = nullptr;
  heap->current_segment = nullptr;
  heap->next_page_index = 0;
  heap->segments = nullptr;
  heap->segment_count = 0;
}

}  // namespace dwellmire
