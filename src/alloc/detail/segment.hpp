// The data model of dwellmire: segments, pages and their descriptors.
//
// Every small block lives in a 64 KiB page of a 2 MiB segment that starts on a 2 MiB boundary. The segment's
// first page holds its header: 32 page descriptors and the ownership fields. Because of that alignment, the
// segment, page and descriptor of any block are found by masking its address; nothing is looked up.
//
//   segment (2 MiB aligned)
//   +---------------+---------------+-----+----------------+
//   | page 0        | page 1        | ... | page 31        |
//   | Segment hdr   | small blocks  |     | small blocks   |
//   +---------------+---------------+-----+----------------+
//
// A large block gets a mapping of its own that carries the same header at its first 2 MiB boundary. Page 0's
// descriptor then records the mapping (`block_size` = mapping length, `live_blocks` = requested size) and all
// other descriptors stay zero, so every address of a large block masks to a descriptor with `block_size` 0.
// The 8 bytes just before a large block hold the header's address.
//
// Ownership: a segment owned by a thread heap is written only by that thread, except for the pages'
// `remote_frees` words, which any thread pushes onto. Unowned segments sit in the pools (segment_pool.hpp)
// and are touched only by the thread that took them out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dwellmire {

struct ThreadHeap;

inline constexpr std::size_t kSegmentSize = std::size_t{1} << 21;  // 2 MiB
inline constexpr std::size_t kPageSize = std::size_t{1} << 16;     // 64 KiB
inline constexpr std::size_t kPagesPerSegment = 32;
inline constexpr std::size_t kSegmentMask = kSegmentSize - 1;
// A standard segment is carved out of a reservation twice its size, so that an aligned 2 MiB lies inside
// wherever the system puts it; the unaligned head and tail are decommitted.
inline constexpr std::size_t kSegmentReservation = std::size_t{1} << 22;  // 4 MiB

// Pool lists and remote-free words keep an address in their low 48 bits and a tag or count in the top 16.
inline constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << 48) - 1;
inline constexpr unsigned kTagShift = 48;

// A field that other threads read without synchronisation (the owner test of the free path). The accesses
// are relaxed atomics: plain loads and stores on x86-64, but not data races.
template <class T>
class Relaxed {
 public:
  Relaxed() noexcept = default;
  Relaxed& operator=(T v) noexcept {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }
  operator T() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> v_;
};

enum class ListState : std::uint8_t { Unlisted = 0, Available = 1, Full = 2, Empty = 3 };

// Descriptor of one 64 KiB page.
struct SmallPage {
  void* free_list;                        // page-local free list; the first word of a free block links on
  std::atomic<std::uint64_t> remote_frees;  // bits 0-47 head of the remote list, bits 48-63 its length
  std::uint64_t block_size;               // 0: not a small page (never carved, header page, large block)
  std::uint64_t live_blocks;              // handed out and not yet back on `free_list`
  std::uint64_t bump_index;               // blocks carved so far
  SmallPage* next;
  SmallPage* prev;
  std::uint8_t size_class;
  ListState list_state;
  std::uint8_t page_index;  // fixed at initialisation
};

struct Segment {
  SmallPage pages[kPagesPerSegment];
  std::uintptr_t mapping_base;  // start of the system mapping that holds this segment
  Relaxed<std::uint64_t> owner_thread;  // system thread id of the owner; 0 when unowned
  Relaxed<ThreadHeap*> owner_heap;
  Segment* next_owned;
  Segment* prev_owned;
  std::uint64_t pool_link;  // 48-bit address of the next entry of the pool list this segment lies in
  std::uint32_t node;       // NUMA node at mapping time; pools use its low 4 bits
  std::uint32_t live_pages;    // bit i: page i holds blocks in use (kept set in the current segment)
  std::uint32_t listed_pages;  // bit i: page i sits on one of the owner heap's page lists
  std::uint8_t is_current;
};

static_assert(sizeof(Segment) <= kPageSize, "the segment header must fit in page 0");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// --- address arithmetic ------------------------------------------------------------------------------------

inline Segment* segment_of(const void* p) noexcept {
  return reinterpret_cast<Segment*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{kSegmentMask});
}
inline std::size_t page_index_of(const void* p) noexcept {
  return (reinterpret_cast<std::uintptr_t>(p) >> 16) & (kPagesPerSegment - 1);
}
inline SmallPage* page_of(const void* p) noexcept { return &segment_of(p)->pages[page_index_of(p)]; }
inline std::uintptr_t page_start(const SmallPage* page) noexcept {
  return reinterpret_cast<std::uintptr_t>(segment_of(page)) + std::uintptr_t{page->page_index} * kPageSize;
}

// --- header lifecycle (segment.cpp) ------------------------------------------------------------------------

// Initialises the header of the segment that starts at `base` rounded up to 2 MiB and returns it; null (and
// nothing written) when that rounding would pass the top of the address space.
Segment* segment_init(std::uintptr_t base, std::uint32_t node) noexcept;

// Re-initialises a retained segment for reuse, keeping `mapping_base` and `node`.
void segment_reset(Segment* segment) noexcept;

// The head and tail of a 4 MiB reservation at `base` that lie outside its aligned 2 MiB segment.
struct ReservationTrim {
  std::uintptr_t segment;
  std::uintptr_t head_begin, head_end;  // empty when base is aligned
  std::uintptr_t tail_begin, tail_end;  // empty when nothing lies past the segment
};
ReservationTrim reservation_trim(std::uintptr_t base) noexcept;

// A fresh standard segment with no owner and zero-filled pages, or null when the system refuses.
Segment* map_segment(std::uint32_t node) noexcept;

// Gives the whole mapping behind a standard segment or a large-block header back to the system. False when
// the system refused (the mapping is then untouched).
bool release_mapping(Segment* segment) noexcept;

// Called when a segment stops being its heap's current segment: clears the `live_pages` bits of pages that
// emptied while it was current, and clears `is_current`.
void segment_tidy(Segment* segment) noexcept;

}  // namespace dwellmire
