// Size classes, classification of requests, the small fast path, remote frees, reallocation and zeroed
// allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "alloc/detail/size_class.hpp"
#include "alloc/dwellmire.hpp"
#include "test_support.hpp"

namespace dwellmire {
namespace {

using testing::addr;
using testing::block_size_of;
using testing::is_large;

TEST(SizeClasses, TableFollowsTheFourRanges) {
  struct Row {
    std::size_t cls;
    std::uint32_t size;
    std::uint32_t per_page;
  };
  const Row rows[] = {{0, 16, 4096},  {1, 32, 2048},   {2, 48, 1365},   {7, 128, 512},  {8, 160, 409},
                      {19, 512, 128}, {20, 640, 102},  {31, 2048, 32},  {32, 2560, 25}, {40, 6656, 9},
                      {41, 7168, 9},  {42, 7680, 8},   {43, 8192, 8}};
  for (const Row& r : rows) {
    EXPECT_EQ(CLASS_SIZES[r.cls], r.size) << "class " << r.cls;
    EXPECT_EQ(BLOCKS_PER_PAGE[r.cls], r.per_page) << "class " << r.cls;
  }
  for (std::size_t c = 1; c < kClassCount; ++c) {
    EXPECT_GT(CLASS_SIZES[c], CLASS_SIZES[c - 1]);
    EXPECT_EQ(CLASS_SIZES[c] % 16, 0u);
  }
}

TEST(SizeClasses, LookupIsTheSmallestClassThatHolds) {
  EXPECT_EQ(SIZE_CLASS_TABLE[0], 0);
  for (std::size_t s = 1; s <= kSmallLimit; ++s) {
    const std::size_t c = SIZE_CLASS_TABLE[s];
    ASSERT_GE(CLASS_SIZES[c], s) << s;
    if (c > 0) {
      ASSERT_LT(CLASS_SIZES[c - 1], s) << s;
    }
  }
}

TEST(Classification, RequestsLandInTheirClassOrTheLargePath) {
  struct Case {
    std::size_t size, align;
    std::uint32_t block;  // 0: large
  };
  const Case cases[] = {
      {1, 1, 16},       {16, 8, 16},      {17, 8, 32},      {8192, 16, 8192}, {8193, 8, 0},
      {100, 64, 128},   {5000, 8192, 8192}, {10, 16384, 0}, {1, 32, 32},      {48, 32, 64},
      {4097, 4096, 8192}, {8, 8192, 8192}, {3000, 1024, 3072}, {9000, 16, 0},  {1, 2097152, 0},
  };
  for (const Case& k : cases) {
    void* p = LocalAllocator::alloc(k.size, k.align);
    ASSERT_NE(p, nullptr) << k.size << "/" << k.align;
    EXPECT_EQ(addr(p) % k.align, 0u) << k.size << "/" << k.align;
    if (k.block == 0) {
      EXPECT_TRUE(is_large(p)) << k.size << "/" << k.align;
    } else {
      ASSERT_FALSE(is_large(p)) << k.size << "/" << k.align;
      EXPECT_EQ(block_size_of(p), k.block) << k.size << "/" << k.align;
    }
    std::memset(p, 0xAB, k.size);
    LocalAllocator::dealloc(p, k.size, k.align);
  }
}

TEST(Classification, EveryAlignedSmallRequestGetsItsAlignment) {
  for (std::size_t align = 32; align <= 8192; align *= 2) {
    for (std::size_t size : {std::size_t{1}, align / 2 + 1, align, align + 1, std::size_t{8192}}) {
      void* p = LocalAllocator::alloc(size, align);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(addr(p) % align, 0u) << size << "/" << align;
      LocalAllocator::dealloc(p, size, align);
    }
  }
}

TEST(Classification, RejectedRequestsGiveNull) {
  EXPECT_EQ(LocalAllocator::alloc(0, 8), nullptr);
  EXPECT_EQ(LocalAllocator::alloc(8, 4194304), nullptr);
  EXPECT_EQ(LocalAllocator::alloc(std::size_t{1} << 63, 8), nullptr);
  EXPECT_EQ(LocalAllocator::alloc(~std::size_t{0}, 8), nullptr);
  EXPECT_EQ(LocalAllocator::alloc_zeroed(0, 8), nullptr);
  // Alignments that are not powers of two cannot be honoured by any class.
  EXPECT_EQ(LocalAllocator::alloc(48, 24), nullptr);
  EXPECT_EQ(LocalAllocator::alloc(8, 0), nullptr);
  // The largest request that fits a signed size still overflows the mapping size: null, not a wrapped map.
  EXPECT_EQ(LocalAllocator::alloc((std::size_t{1} << 63) - 1, 8), nullptr);
}

TEST(Classification, TwoMegabyteAlignmentStartsARegion) {
  void* p = LocalAllocator::alloc(1, 2097152);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(addr(p) % 2097152, 0u);
  EXPECT_EQ(page_index_of(p), 0u);
  // Whatever the block holds, the free goes through the large path (page index 0).
  std::memset(p, 0xFF, 64);
  LocalAllocator::dealloc(p, 1, 2097152);
}

// Allocations on a fresh thread, so that the page geometry is not disturbed by earlier tests.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(FastPath, APageBumpsThroughAllItsBlocks) {
  on_fresh_thread([] {
    for (const auto& [size, per_page] : {std::pair{16u, 4096u}, std::pair{8192u, 8u}}) {
      std::vector<void*> blocks;
      void* first = LocalAllocator::alloc(size, 8);
      blocks.push_back(first);
      for (unsigned i = 1; i < per_page; ++i) {
        void* p = LocalAllocator::alloc(size, 8);
        ASSERT_EQ(addr(p), addr(first) + i * size) << "block " << i << " of class size " << size;
        blocks.push_back(p);
      }
      EXPECT_EQ(page_of(first)->live_blocks, per_page);
      // The fast path only notices the exhausted page on the next request, whose refill files it as full.
      EXPECT_EQ(page_of(first)->list_state, ListState::Available);
      void* next = LocalAllocator::alloc(size, 8);
      EXPECT_NE(page_of(next), page_of(first));
      EXPECT_EQ(page_of(first)->list_state, ListState::Full);
      blocks.push_back(next);
      for (void* p : blocks) LocalAllocator::dealloc(p, size, 8);
    }
  });
}

TEST(FastPath, LocalFreeIsReusedFirstInLastOut) {
  on_fresh_thread([] {
    void* a = LocalAllocator::alloc(40, 8);
    void* b = LocalAllocator::alloc(40, 8);
    LocalAllocator::dealloc(a, 40, 8);
    LocalAllocator::dealloc(b, 40, 8);
    EXPECT_EQ(LocalAllocator::alloc(40, 8), b);
    EXPECT_EQ(LocalAllocator::alloc(40, 8), a);
    LocalAllocator::dealloc(a, 40, 8);
    LocalAllocator::dealloc(b, 40, 8);
  });
}

TEST(RemoteFree, BlocksComeBackOnlyAfterThePageIsExhausted) {
  on_fresh_thread([] {
    // Class 43: eight blocks per page, so exhausting the page is cheap.
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(LocalAllocator::alloc(8192, 8));
    SmallPage* page = page_of(blocks[0]);
    for (void* p : blocks) ASSERT_EQ(page_of(p), page);
    // Another thread frees three of them: they wait on the page's remote list.
    std::thread([&] {
      LocalAllocator::dealloc(blocks[1], 8192, 8);
      LocalAllocator::dealloc(blocks[4], 8192, 8);
      LocalAllocator::dealloc(blocks[6], 8192, 8);
    }).join();
    const std::uint64_t word = page->remote_frees.load();
    EXPECT_EQ(word & kAddressMask, addr(blocks[6]));
    EXPECT_EQ(word >> 48, 3u);
    EXPECT_EQ(page->live_blocks, 8u) << "remote frees count as live until reclaimed";
    // The page is full and on the full list; the owner's refill finds the pending frees without moving it,
    // and the most recently pushed block comes back first.
    void* again = LocalAllocator::alloc(8192, 8);
    EXPECT_EQ(again, blocks[6]);
    EXPECT_EQ(page->remote_frees.load(), 0u);
    EXPECT_EQ(page->live_blocks, 6u);
    EXPECT_EQ(LocalAllocator::alloc(8192, 8), blocks[4]);
    EXPECT_EQ(LocalAllocator::alloc(8192, 8), blocks[1]);
    for (void* p : blocks) LocalAllocator::dealloc(p, 8192, 8);
  });
}

TEST(RemoteFree, AThreadWithoutAHeapFreesRemotely) {
  void* p = nullptr;
  std::thread([&] { p = LocalAllocator::alloc(64, 8); }).join();
  // The owner has exited: its segment is unowned and every free goes to the remote list.
  std::thread([&] {
    EXPECT_FALSE(has_thread_heap());
    LocalAllocator::dealloc(p, 64, 8);
    EXPECT_FALSE(has_thread_heap()) << "frees never create a heap";
  }).join();
}

TEST(Realloc, InPlaceRulesOfSmallBlocks) {
  struct Case {
    std::size_t old_size, align, new_size;
    bool in_place;
  };
  const Case cases[] = {
      {20, 8, 30, true},    {20, 8, 40, false},  {100, 8, 60, true},  {100, 8, 49, false},
      {100, 8, 50, true},   {16, 8, 16, true},   {8192, 8, 4096, true}, {8192, 8, 4095, false},
      {100, 64, 120, true}, {100, 64, 129, false}, {100, 64, 10, true},
  };
  for (const Case& k : cases) {
    void* p = LocalAllocator::alloc(k.old_size, k.align);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, k.old_size);
    void* q = LocalAllocator::realloc(p, k.old_size, k.align, k.new_size);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q == p, k.in_place) << k.old_size << "/" << k.align << " -> " << k.new_size;
    EXPECT_EQ(addr(q) % k.align, 0u);
    const std::size_t kept = k.old_size < k.new_size ? k.old_size : k.new_size;
    for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(static_cast<unsigned char*>(q)[i], 0x5A);
    LocalAllocator::dealloc(q, k.new_size, k.align);
  }
}

TEST(Realloc, MovedBlockGoesToItsNewClass) {
  void* p = LocalAllocator::alloc(100, 8);
  void* q = LocalAllocator::realloc(p, 100, 8, 49);
  EXPECT_EQ(block_size_of(q), 64u);
  LocalAllocator::dealloc(q, 49, 8);
}

TEST(Realloc, InPlaceRulesOfLargeBlocks) {
  struct Case {
    std::size_t old_size, new_size;
    bool in_place;
  };
  const Case cases[] = {
      {100000, 60000, true}, {100000, 40000, false}, {12000, 8000, true},  {12000, 5000, false},
      {65536, 20000, true},  {70000, 20000, false},  {100000, 100000, true}, {100000, 100001, false},
  };
  for (const Case& k : cases) {
    void* p = LocalAllocator::alloc(k.old_size, 8);
    ASSERT_TRUE(is_large(p));
    void* q = LocalAllocator::realloc(p, k.old_size, 8, k.new_size);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q == p, k.in_place) << k.old_size << " -> " << k.new_size;
    LocalAllocator::dealloc(q, k.new_size, 8);
  }
}

TEST(Realloc, ShrunkLargeBlockStillGrowsToItsRequestAndFreesAsLarge) {
  void* p = LocalAllocator::alloc(12000, 8);
  ASSERT_EQ(LocalAllocator::realloc(p, 12000, 8, 8000), p);
  // Sized as 8000 now, but still a large block: growing back within the class of 8000 stays in place.
  ASSERT_EQ(LocalAllocator::realloc(p, 8000, 8, 8192), p);
  std::memset(p, 1, 8192);
  LocalAllocator::dealloc(p, 8000, 8);
}

TEST(Realloc, NullAndZeroCases) {
  EXPECT_EQ(LocalAllocator::realloc(nullptr, 0, 8, 0), nullptr);
  void* p = LocalAllocator::realloc(nullptr, 0, 8, 24);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(block_size_of(p), 32u);
  EXPECT_EQ(LocalAllocator::realloc(p, 24, 8, 0), nullptr);  // released
  void* big = LocalAllocator::alloc(20000, 8);
  EXPECT_EQ(LocalAllocator::realloc(big, 20000, 8, std::size_t{1} << 63), nullptr);
  EXPECT_EQ(LocalAllocator::realloc(big, 20000, 8, std::size_t{1} << 62), nullptr)
      << "exhaustion leaves the old block valid";
  static_cast<char*>(big)[19999] = 1;
  LocalAllocator::dealloc(big, 20000, 8);
}

TEST(AllocZeroed, RecycledBlockIsClearedUpToTheRequest) {
  on_fresh_thread([] {
    void* p = LocalAllocator::alloc(32, 8);
    std::memset(p, 0xEE, 32);
    LocalAllocator::dealloc(p, 32, 8);
    auto* q = static_cast<unsigned char*>(LocalAllocator::alloc_zeroed(24, 8));
    ASSERT_EQ(static_cast<void*>(q), p) << "the recycled block";
    for (int i = 0; i < 24; ++i) EXPECT_EQ(q[i], 0) << i;
    LocalAllocator::dealloc(q, 24, 8);
    auto* big = static_cast<unsigned char*>(LocalAllocator::alloc_zeroed(100000, 64));
    for (std::size_t i = 0; i < 100000; i += 997) ASSERT_EQ(big[i], 0);
    LocalAllocator::dealloc(big, 100000, 64);
  });
}

// A zeroed request after a dirty block of the same size was freed: a class block and pooled large mappings are
// reused and must be cleared; a mapping above the pool's 16 MiB is made afresh each time and is zero as the
// system gives it.
TEST(AllocZeroed, EveryPathReadsZeroAfterADirtyBlockOfTheSameSize) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t align;
  };
  const std::size_t mib = std::size_t{1} << 20;
  for (const Case& k : {Case{"class block", 4000, 8}, Case{"pooled, class 8", 100000, 64},
                        Case{"pooled, class 10", 9 * mib, 8}, Case{"never pooled", 17 * mib, 4096}}) {
    on_fresh_thread([&] {
      void* dirty = LocalAllocator::alloc(k.size, k.align);
      ASSERT_NE(dirty, nullptr) << k.name;
      std::memset(dirty, 0xEE, k.size);
      LocalAllocator::dealloc(dirty, k.size, k.align);
      auto* z = static_cast<unsigned char*>(LocalAllocator::alloc_zeroed(k.size, k.align));
      ASSERT_NE(z, nullptr) << k.name;
      if (k.size < 16 * mib) {
        EXPECT_EQ(static_cast<void*>(z), dirty) << k.name << ": the freed block is reused";
      }
      for (std::size_t i = 0; i < k.size; i += 4093) ASSERT_EQ(z[i], 0) << k.name << " at " << i;
      EXPECT_EQ(z[k.size - 1], 0) << k.name;
      LocalAllocator::dealloc(z, k.size, k.align);
    });
  }
}

TEST(BusyHeap, RequestsFromInsideASlowOperationGetDedicatedLargeBlocks) {
  on_fresh_thread([] {
    void* warm = LocalAllocator::alloc(16, 8);  // creates the heap
    ThreadHeap* heap = thread_block().heap_ptr;
    ASSERT_NE(heap, nullptr);
    heap->busy = 1;
    void* p = LocalAllocator::alloc(16, 8);
    heap->busy = 0;
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_large(p));
    EXPECT_EQ(addr(p) % 65536, 0u) << "header + 64 KiB";
    LocalAllocator::dealloc(p, 16, 8);
    LocalAllocator::dealloc(warm, 16, 8);
  });
}

TEST(StdAllocatorAdaptor, ContainersAllocateThroughDwellmire) {
  std::vector<int, StdAllocator<int>> v;
  for (int i = 0; i < 10000; ++i) v.push_back(i);
  EXPECT_TRUE(is_large(v.data()));
  v.resize(3);
  v.shrink_to_fit();
  EXPECT_FALSE(is_large(v.data()));
  EXPECT_EQ(v[2], 2);
}

}  // namespace
}  // namespace dwellmire
