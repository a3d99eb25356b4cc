// Segment geometry: header initialisation, the trimmed reservation, address arithmetic and the tidy step.
#include <gtest/gtest.h>

#include <cstring>

#include "alloc/dwellmire.hpp"
#include "test_support.hpp"

namespace dwellmire {
namespace {

// A 4 MiB reservation to build headers in without touching the pools.
class Arena {
 public:
  Arena() : base_(os::map(kSegmentReservation * 2)) {}
  ~Arena() { os::unmap(base_, kSegmentReservation * 2); }
  std::uintptr_t aligned() const {
    return (reinterpret_cast<std::uintptr_t>(base_) + kSegmentMask) & ~std::uintptr_t{kSegmentMask};
  }

 private:
  void* base_;
};

TEST(Segment, InitRoundsUpAndClearsEveryDescriptor) {
  Arena arena;
  for (std::uintptr_t offset : {std::uintptr_t{0}, std::uintptr_t{4096}, std::uintptr_t{65536}}) {
    const std::uintptr_t base = arena.aligned() + offset;
    const std::uintptr_t expected = (base + kSegmentMask) & ~std::uintptr_t{kSegmentMask};
    std::memset(reinterpret_cast<void*>(expected), 0xCD, sizeof(Segment));
    Segment* s = segment_init(base, 7);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(s), expected);
    EXPECT_EQ(s->mapping_base, base);
    EXPECT_EQ(s->node, 7u);
    EXPECT_EQ(s->owner_thread, 0u);
    EXPECT_EQ(s->owner_heap, nullptr);
    EXPECT_EQ(s->pool_link, 0u);
    EXPECT_EQ(s->live_pages, 0u);
    EXPECT_EQ(s->listed_pages, 0u);
    EXPECT_EQ(s->is_current, 0);
    for (std::size_t i = 0; i < kPagesPerSegment; ++i) {
      const SmallPage& p = s->pages[i];
      EXPECT_EQ(p.page_index, i);
      EXPECT_EQ(p.block_size, 0u);
      EXPECT_EQ(p.free_list, nullptr);
      EXPECT_EQ(p.remote_frees.load(), 0u);
      EXPECT_EQ(p.live_blocks, 0u);
      EXPECT_EQ(p.bump_index, 0u);
      EXPECT_EQ(p.next, nullptr);
      EXPECT_EQ(p.list_state, ListState::Unlisted);
    }
  }
}

TEST(Segment, InitRefusesABaseTooHighToRoundUp) {
  EXPECT_EQ(segment_init(~std::uintptr_t{0} - kSegmentSize + 2, 0), nullptr);
  EXPECT_EQ(segment_init(~std::uintptr_t{0}, 0), nullptr);
}

TEST(Segment, ResetKeepsMappingAndNode) {
  Arena arena;
  Segment* s = segment_init(arena.aligned(), 3);
  s->pages[5].block_size = 64;
  s->pages[5].live_blocks = 2;
  s->live_pages = 1u << 5;
  s->owner_thread = 99;
  segment_reset(s);
  EXPECT_EQ(s->mapping_base, arena.aligned());
  EXPECT_EQ(s->node, 3u);
  EXPECT_EQ(s->pages[5].block_size, 0u);
  EXPECT_EQ(s->pages[5].page_index, 5u);
  EXPECT_EQ(s->live_pages, 0u);
  EXPECT_EQ(s->owner_thread, 0u);
}

TEST(Segment, ReservationTrimOfAlignedAndOffsetBases) {
  struct Case {
    std::uintptr_t base;
    std::uintptr_t head, tail;  // bytes decommitted before and after the segment
  };
  const std::uintptr_t m = std::uintptr_t{64} << 21;  // some 2 MiB boundary
  const Case cases[] = {
      {m, 0, 2097152},
      {m + 65536, 2097152 - 65536, 65536},
      {m + 4096, 2097152 - 4096, 4096},
      {m + 2097152 - 4096, 4096, 2097152 - 4096},
  };
  for (const Case& k : cases) {
    const ReservationTrim t = reservation_trim(k.base);
    EXPECT_EQ(t.segment % kSegmentSize, 0u);
    EXPECT_EQ(t.head_begin, k.base);
    EXPECT_EQ(t.head_end - t.head_begin, k.head) << k.base - m;
    EXPECT_EQ(t.tail_begin, t.segment + kSegmentSize);
    EXPECT_EQ(t.tail_end - t.tail_begin, k.tail) << k.base - m;
    EXPECT_EQ(t.tail_end, k.base + kSegmentReservation);
  }
}

TEST(Segment, MappedSegmentIsAlignedZeroAndUnowned) {
  Segment* s = map_segment(5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s) % kSegmentSize, 0u);
  EXPECT_LE(s->mapping_base, reinterpret_cast<std::uintptr_t>(s));
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(s) - s->mapping_base, kSegmentSize);
  EXPECT_EQ(s->node, 5u);
  EXPECT_EQ(s->owner_heap, nullptr);
  const auto* bytes = reinterpret_cast<const unsigned char*>(s) + kPageSize;
  for (std::size_t i = 0; i < 31 * kPageSize; i += 4093) ASSERT_EQ(bytes[i], 0);
  const std::uint64_t before = os::unmap_calls();
  EXPECT_TRUE(release_mapping(s));
  EXPECT_EQ(os::unmap_calls(), before + 1);
}

TEST(Segment, AddressArithmetic) {
  const std::uintptr_t seg = std::uintptr_t{0x7f12} << 21;
  struct Case {
    std::uintptr_t offset;
    std::size_t page;
  };
  for (const Case& k : {Case{0, 0}, Case{65535, 0}, Case{65536, 1}, Case{31 * 65536 + 17, 31},
                        Case{kSegmentSize - 1, 31}, Case{5 * 65536 + 4096, 5}}) {
    const void* p = reinterpret_cast<const void*>(seg + k.offset);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(segment_of(p)), seg);
    EXPECT_EQ(page_index_of(p), k.page);
    EXPECT_EQ(page_of(p), &reinterpret_cast<Segment*>(seg)->pages[k.page]);
  }
  Arena arena;
  Segment* s = segment_init(arena.aligned(), 0);
  for (std::size_t i = 0; i < kPagesPerSegment; ++i) {
    EXPECT_EQ(page_start(&s->pages[i]), arena.aligned() + i * kPageSize);
  }
}

TEST(Segment, TidyClearsOnlyBitsOfEmptiedPages) {
  Arena arena;
  Segment* s = segment_init(arena.aligned(), 0);
  s->is_current = 1;
  s->live_pages = (1u << 1) | (1u << 2) | (1u << 7);
  s->pages[1].live_blocks = 3;
  s->pages[2].live_blocks = 0;
  s->pages[7].live_blocks = 0;
  segment_tidy(s);
  EXPECT_EQ(s->live_pages, 1u << 1);
  EXPECT_EQ(s->is_current, 0);
}

TEST(Segment, LargeBlockHeaderMarksEveryOtherPageAsNotSmall) {
  testing::clean_pools();  // a fresh mapping, not a longer pooled one
  void* p = LocalAllocator::alloc(9000, 16);
  Segment* h = segment_of(p);
  EXPECT_EQ(h->pages[0].block_size, 9000u + 65536 + 2097152);
  EXPECT_EQ(h->pages[0].live_blocks, 9000u);
  for (std::size_t i = 1; i < kPagesPerSegment; ++i) EXPECT_EQ(h->pages[i].block_size, 0u) << i;
  EXPECT_EQ(h->owner_heap, nullptr);
  LocalAllocator::dealloc(p, 9000, 16);
}

}  // namespace
}  // namespace dwellmire
