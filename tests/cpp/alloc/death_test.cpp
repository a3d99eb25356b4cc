// Heap corruption and double frees end the process at once, without a message.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "alloc/dwellmire.hpp"
#include "test_support.hpp"

namespace dwellmire {
namespace {

// The fail-fast exit: killed by a signal no handler can catch.
const auto kFailFast = ::testing::KilledBySignal(SIGKILL);

TEST(FailFastDeathTest, DoubleFreeByTheOwner) {
  EXPECT_EXIT(
      {
        void* p = LocalAllocator::alloc(64, 8);
        void* keep = LocalAllocator::alloc(64, 8);
        LocalAllocator::dealloc(p, 64, 8);
        LocalAllocator::dealloc(p, 64, 8);
        (void)keep;
      },
      kFailFast, "");
}

TEST(FailFastDeathTest, FreeOfAPageWithNoLiveBlock) {
  EXPECT_EXIT(
      {
        void* p = LocalAllocator::alloc(64, 8);
        LocalAllocator::dealloc(p, 64, 8);
        // Not the head of the free list any more, but the page has no live block at all.
        void* q = static_cast<char*>(p) + 64;
        LocalAllocator::dealloc(q, 64, 8);
      },
      kFailFast, "");
}

TEST(FailFastDeathTest, DoubleFreeFromAnotherThread) {
  EXPECT_EXIT(
      {
        void* p = LocalAllocator::alloc(64, 8);
        std::thread([p] {
          LocalAllocator::dealloc(p, 64, 8);
          LocalAllocator::dealloc(p, 64, 8);
        }).join();
      },
      kFailFast, "");
}

TEST(FailFastDeathTest, OverwrittenLargeBlockHeaderWord) {
  EXPECT_EXIT(
      {
        auto* p = static_cast<unsigned char*>(LocalAllocator::alloc(100000, 8));
        const std::uint64_t bogus = 0x12345678;  // not 2 MiB aligned
        std::memcpy(p - 8, &bogus, 8);
        LocalAllocator::dealloc(p, 100000, 8);
      },
      kFailFast, "");
}

TEST(FailFastDeathTest, HeaderWordPointingAtAForeignSegment) {
  EXPECT_EXIT(
      {
        auto* p = static_cast<unsigned char*>(LocalAllocator::alloc(100000, 8));
        auto* other = static_cast<unsigned char*>(LocalAllocator::alloc(100000, 8));
        // Aligned, but the mapping it names does not lie just below it.
        std::uint64_t h;
        std::memcpy(&h, other - 8, 8);
        reinterpret_cast<Segment*>(h)->mapping_base = h + kSegmentSize;
        LocalAllocator::dealloc(other, 100000, 8);
        (void)p;
      },
      kFailFast, "");
}

TEST(FailFastDeathTest, CorruptedFreeListLink) {
  EXPECT_EXIT(
      {
        std::thread([] {
          void* a = LocalAllocator::alloc(32, 8);
          void* b = LocalAllocator::alloc(32, 8);
          LocalAllocator::dealloc(a, 32, 8);
          // A use after free writes a pointer into the freed block: its link now leaves the page.
          const std::uintptr_t outside = reinterpret_cast<std::uintptr_t>(a) + 3 * 65536;
          std::memcpy(a, &outside, sizeof outside);
          void* again = LocalAllocator::alloc(32, 8);  // pops a, fine
          void* broken = LocalAllocator::alloc(32, 8);  // follows the corrupted link
          (void)again, (void)broken, (void)b;
        }).join();
      },
      kFailFast, "");
}

TEST(FailFastDeathTest, RemoteListLongerThanItsCount) {
  EXPECT_EXIT(
      {
        std::thread([] {
          void* blocks[8];
          for (void*& p : blocks) p = LocalAllocator::alloc(8192, 8);
          std::thread([&] { LocalAllocator::dealloc(blocks[1], 8192, 8); }).join();
          // Corrupt the pushed block's link so that the remote chain is longer than the count says.
          std::memcpy(blocks[1], &blocks[2], sizeof(void*));
          void* next = LocalAllocator::alloc(8192, 8);  // the owner's reclaim validates the chain
          (void)next;
        }).join();
      },
      kFailFast, "");
}

}  // namespace
}  // namespace dwellmire
