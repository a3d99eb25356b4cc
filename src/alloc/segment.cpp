// Segment headers: initialisation, reset, mapping and release of standard segments, and the tidy step.
#include <cstring>

#include "alloc/detail/os.hpp"
#include "alloc/detail/segment.hpp"

namespace dwellmire {

namespace {

void init_fields(Segment* s) noexcept {
  s->owner_thread = 0;
  s->owner_heap = nullptr;
  s->next_owned = nullptr;
  s->prev_owned = nullptr;
  s->pool_link = 0;
  s->live_pages = 0;
  s->listed_pages = 0;
  s->is_current = 0;
  for (std::size_t i = 0; i < kPagesPerSegment; ++i) {
    SmallPage& p = s->pages[i];
    p.free_list = nullptr;
    p.remote_frees.store(0, std::memory_order_relaxed);
    p.block_size = 0;
    p.live_blocks = 0;
    p.bump_index = 0;
    p.next = nullptr;
    p.prev = nullptr;
    p.size_class = 0;
    p.list_state = ListState::Unlisted;
    p.page_index = static_cast<std::uint8_t>(i);
  }
}

}  // namespace

Segment* segment_init(std::uintptr_t base, std::uint32_t node) noexcept {
  if (base > ~std::uintptr_t{0} - kSegmentSize + 1) return nullptr;  // above 2^64 - 2^21
  const std::uintptr_t seg = (base + kSegmentMask) & ~std::uintptr_t{kSegmentMask};
  auto* s = reinterpret_cast<Segment*>(seg);
  s->mapping_base = base;
  s->node = node;
  init_fields(s);
  return s;
}

void segment_reset(Segment* segment) noexcept { init_fields(segment); }

ReservationTrim reservation_trim(std::uintptr_t base) noexcept {
  ReservationTrim t{};
  t.segment = (base + kSegmentMask) & ~std::uintptr_t{kSegmentMask};
  t.head_begin = base;
  t.head_end = t.segment;
  t.tail_begin = t.segment + kSegmentSize;
  t.tail_end = base + kSegmentReservation;
  if (t.tail_end < t.tail_begin) t.tail_end = t.tail_begin;
  return t;
}

Segment* map_segment(std::uint32_t node) noexcept {
  void* mem = os::map(kSegmentReservation);
  if (mem == nullptr) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(mem);
  Segment* s = segment_init(base, node);
  if (s == nullptr) {
    os::unmap(mem, kSegmentReservation);
    return nullptr;
  }
  // The head and tail stay reserved (so that releasing the segment can unmap the reservation as a whole and
  // never hit another mapping placed in a hole) but hold no memory.
  const ReservationTrim t = reservation_trim(base);
  if (t.head_end > t.head_begin) os::decommit(reinterpret_cast<void*>(t.head_begin), t.head_end - t.head_begin);
  if (t.tail_end > t.tail_begin) os::decommit(reinterpret_cast<void*>(t.tail_begin), t.tail_end - t.tail_begin);
  return s;
}

bool release_mapping(Segment* segment) noexcept {
  // A large-block header records its mapping length in page 0; a standard segment's page 0 never holds blocks.
  const std::uint64_t length = segment->pages[0].block_size != 0 ? segment->pages[0].block_size
                                                                  : kSegmentReservation;
  return os::unmap(reinterpret_cast<void*>(segment->mapping_base), length);
}

void segment_tidy(Segment* segment) noexcept {
  std::uint32_t bits = segment->live_pages & ~std::uint32_t{1};
  while (bits != 0) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(bits));
    bits &= bits - 1;
    if (segment->pages[i].live_blocks == 0) segment->live_pages &= ~(std::uint32_t{1} << i);
  }
  segment->is_current = 0;
}

}  // namespace dwellmire
