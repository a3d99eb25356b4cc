// Thread heaps: page re-filing, the sweep of owned segments, and what happens to segments at thread exit
// (release, abandonment, adoption, and requests made after the heap was handed back).
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "platform/thread.hpp"
#include "test_support.hpp"

namespace dwellmire {
namespace {

using testing::is_large;

std::uint64_t total(SegmentPool& pool) {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k < kNodeLists; ++k) n += pool.count(k);
  return n;
}

// Eight 8 KiB blocks per page, 31 pages per segment.
constexpr std::size_t kBlocksPerSegment = 8 * 31;

TEST(HeapPages, EmptiedPageOfTheCurrentSegmentStaysListedAndMarked) {
  std::thread([] {
    void* p = LocalAllocator::alloc(1024, 8);
    Segment* s = segment_of(p);
    SmallPage* page = page_of(p);
    ASSERT_EQ(thread_block().heap.current_segment, s);
    LocalAllocator::dealloc(p, 1024, 8);
    EXPECT_EQ(page->live_blocks, 0u);
    EXPECT_EQ(page->list_state, ListState::Available);
    EXPECT_NE(s->live_pages & (1u << page->page_index), 0u) << "kept while the segment is current";
  }).join();
}

TEST(HeapPages, LoneAvailablePageOutsideTheCurrentSegmentStaysAtTheHead) {
  testing::clean_pools();
  std::thread([] {
    void* p = LocalAllocator::alloc(1024, 8);
    SmallPage* page = page_of(p);
    Segment* first = segment_of(p);
    // Fill the rest of the first segment so that a second one becomes current.
    std::vector<void*> fill;
    while (thread_block().heap.current_segment == first) fill.push_back(LocalAllocator::alloc(8192, 8));
    LocalAllocator::dealloc(p, 1024, 8);
    ThreadHeap& heap = thread_block().heap;
    EXPECT_EQ(heap.available[SIZE_CLASS_TABLE[1024]], page);
    EXPECT_EQ(page->list_state, ListState::Available);
    EXPECT_EQ(first->live_pages & (1u << page->page_index), 0u);
    for (void* q : fill) LocalAllocator::dealloc(q, 8192, 8);
  }).join();
}

TEST(HeapSweep, CollectingKeepsThePagesOwnFreesBesideTheRemoteOnes) {
  testing::clean_pools();
  std::thread([] {
    const std::size_t per_page = BLOCKS_PER_PAGE[SIZE_CLASS_TABLE[1024]];
    std::vector<void*> page_blocks;
    for (std::size_t i = 0; i < per_page; ++i) page_blocks.push_back(LocalAllocator::alloc(1024, 8));
    SmallPage* page = page_of(page_blocks[0]);
    for (void* p : page_blocks) ASSERT_EQ(page_of(p), page);
    // The sweep looks at segments other than the current one: fill the rest of this one.
    Segment* first = segment_of(page_blocks[0]);
    std::vector<void*> fill;
    while (thread_block().heap.current_segment == first) fill.push_back(LocalAllocator::alloc(8192, 8));

    // Block 0 stays live, so the page keeps its free lists instead of being re-formatted. Half of the others
    // are freed here (the page's own list), half by another thread (its remote list).
    std::set<void*> freed(page_blocks.begin() + 1, page_blocks.end());
    const std::size_t half = per_page / 2;
    for (std::size_t i = 1; i < half; ++i) LocalAllocator::dealloc(page_blocks[i], 1024, 8);
    std::thread([&] {
      for (std::size_t i = half; i < per_page; ++i) LocalAllocator::dealloc(page_blocks[i], 1024, 8);
    }).join();
    ASSERT_TRUE(collect_thread_heap());

    // Every freed block is handed out again, and nothing else.
    std::set<void*> again;
    for (std::size_t i = 1; i < per_page; ++i) again.insert(LocalAllocator::alloc(1024, 8));
    EXPECT_EQ(again, freed);
    for (void* p : again) LocalAllocator::dealloc(p, 1024, 8);
    LocalAllocator::dealloc(page_blocks[0], 1024, 8);
    for (void* q : fill) LocalAllocator::dealloc(q, 8192, 8);
  }).join();
  testing::clean_pools();
}

TEST(HeapSweep, KeepsThreeSegmentsAndReleasesTheOtherEmptyOnes) {
  testing::clean_pools();
  std::thread([] {
    std::vector<std::vector<void*>> by_segment;
    Segment* last = nullptr;
    for (std::size_t i = 0; i < 5 * kBlocksPerSegment; ++i) {
      void* p = LocalAllocator::alloc(8192, 8);
      if (segment_of(p) != last) {
        by_segment.emplace_back();
        last = segment_of(p);
      }
      by_segment.back().push_back(p);
    }
    ThreadHeap& heap = thread_block().heap;
    ASSERT_EQ(heap.segment_count, 5u);
    ASSERT_EQ(by_segment.size(), 5u);
    // Empty three segments that are not current.
    for (std::size_t s = 0; s < 3; ++s) {
      for (void* p : by_segment[s]) LocalAllocator::dealloc(p, 8192, 8);
    }
    ASSERT_TRUE(collect_thread_heap());
    EXPECT_EQ(heap.segment_count, 3u);
    EXPECT_EQ(total(retained_pool()), 2u);
    for (std::size_t s = 3; s < 5; ++s) {
      for (void* p : by_segment[s]) LocalAllocator::dealloc(p, 8192, 8);
    }
  }).join();
  testing::clean_pools();
}

TEST(ThreadExit, AllSegmentsGoBackWhenNoBlockIsLive) {
  testing::clean_pools();
  const std::uint64_t abandoned = total(abandoned_pool());
  std::uint64_t owned = 0;
  std::thread([&] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 2 * kBlocksPerSegment + 3; ++i) blocks.push_back(LocalAllocator::alloc(8192, 8));
    for (void* p : blocks) LocalAllocator::dealloc(p, 8192, 8);
    owned = thread_block().heap.segment_count;
  }).join();
  EXPECT_EQ(owned, 3u);
  EXPECT_EQ(total(retained_pool()), owned);
  EXPECT_EQ(total(abandoned_pool()), abandoned);
  testing::clean_pools();
}

TEST(ThreadExit, SegmentWithLiveBlocksIsAbandonedThenAdopted) {
  testing::clean_pools();
  void* kept[3];
  void* big = nullptr;
  std::thread([&] {
    for (void*& p : kept) p = LocalAllocator::alloc(64, 8);
    big = LocalAllocator::alloc(8192, 8);
  }).join();
  Segment* s = segment_of(kept[0]);
  SmallPage* page = page_of(kept[0]);
  EXPECT_EQ(s->owner_thread, 0u);
  EXPECT_EQ(s->owner_heap, nullptr);
  EXPECT_EQ(total(abandoned_pool()), 1u);
  // Frees of an abandoned segment's blocks wait on the remote lists.
  LocalAllocator::dealloc(kept[0], 64, 8);
  LocalAllocator::dealloc(kept[2], 64, 8);
  EXPECT_EQ(page->remote_frees.load() >> 48, 2u);
  EXPECT_EQ(page->live_blocks, 3u);

  std::thread([&] {
    void* fresh = LocalAllocator::alloc(64, 8);
    EXPECT_EQ(segment_of(fresh), s) << "adopted from the abandoned pool";
    EXPECT_EQ(s->owner_thread, orlix::platform::current_thread_id());
    EXPECT_EQ(page->remote_frees.load(), 0u);
    EXPECT_EQ(page->live_blocks, 1u);
    EXPECT_EQ(page->list_state, ListState::Available);
    EXPECT_EQ(page_of(big)->list_state, ListState::Available);
    EXPECT_NE(page_of(fresh), page) << "an empty page is formatted first";
    EXPECT_NE(page_of(fresh), page_of(big));
    LocalAllocator::dealloc(kept[1], 64, 8);
    LocalAllocator::dealloc(big, 8192, 8);
    LocalAllocator::dealloc(fresh, 64, 8);
  }).join();
  EXPECT_EQ(total(abandoned_pool()), 0u);
  testing::clean_pools();
}

TEST(ThreadExit, PurgeReleasesDrainedAbandonedSegmentsOnly) {
  testing::clean_pools();
  void* a = nullptr;
  void* b = nullptr;
  // Both threads hold their heaps at the same time, so each gets a segment of its own.
  std::latch both_allocated(2);
  auto body = [&](void** out) {
    *out = LocalAllocator::alloc(48, 8);
    both_allocated.arrive_and_wait();
  };
  std::thread ta(body, &a);
  std::thread tb(body, &b);
  ta.join();
  tb.join();
  ASSERT_NE(segment_of(a), segment_of(b));
  EXPECT_EQ(total(abandoned_pool()), 2u);
  LocalAllocator::dealloc(a, 48, 8);  // remote: its segment drains
  purge_segments();
  EXPECT_EQ(total(abandoned_pool()), 1u) << "the segment still holding b stays abandoned";
  LocalAllocator::dealloc(b, 48, 8);
  purge_segments();
  EXPECT_EQ(total(abandoned_pool()), 0u);
}

// A thread-exit handler that runs after the heap was handed back and still allocates.
struct LateWork {
  Segment* earlier_segment = nullptr;
  bool late_block_was_large = false;
  std::uint64_t owner_after = ~std::uint64_t{0};
  std::size_t segments_after = ~std::size_t{0};
};
LateWork g_late;

void late_exit_handler(void*) {
  void* p = LocalAllocator::alloc(32, 8);
  void* q = LocalAllocator::alloc(32, 8);
  g_late.late_block_was_large = p != nullptr && is_large(p) && q != nullptr && is_large(q);
  g_late.owner_after = g_late.earlier_segment->owner_thread;
  g_late.segments_after = thread_block().heap.segment_count;
  LocalAllocator::dealloc(p, 32, 8);
  LocalAllocator::dealloc(q, 32, 8);
}

TEST(ThreadExit, RequestsAfterTheHandOverGetNoSegment) {
  testing::clean_pools();
  std::thread([] {
    void* p = LocalAllocator::alloc(32, 8);  // creates the heap and registers its hand-over first
    g_late.earlier_segment = segment_of(p);
    LocalAllocator::dealloc(p, 32, 8);
    static auto key = orlix::platform::ThreadExitKey::create(&late_exit_handler);
    ASSERT_TRUE(key.has_value());
    key.value().set(&g_late);
  }).join();
  EXPECT_TRUE(g_late.late_block_was_large);
  EXPECT_EQ(g_late.owner_after, 0u) << "no segment stays owned by the exited thread";
  EXPECT_EQ(g_late.segments_after, 0u);
  EXPECT_EQ(total(abandoned_pool()), 0u);
  testing::clean_pools();
}

}  // namespace
}  // namespace dwellmire
