// Segment pools, the huge pool, node search order, caps, purge, and large-block placement.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "alloc/detail/large.hpp"
#include "alloc/dwellmire.hpp"
#include "test_support.hpp"

namespace dwellmire {
namespace {

using testing::addr;
using testing::NodeOverride;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// 2 MiB-aligned headers built in one reservation, for pool instances that never release what they hold.
class FakeSegments {
 public:
  explicit FakeSegments(std::size_t n) : n_(n), base_(os::map((n + 1) * kSegmentSize)) {}
  ~FakeSegments() { os::unmap(base_, (n_ + 1) * kSegmentSize); }
  Segment* make(std::size_t i, std::uint32_t node, std::uint64_t mapping_length = 0) {
    const std::uintptr_t aligned =
        (reinterpret_cast<std::uintptr_t>(base_) + kSegmentMask) & ~std::uintptr_t{kSegmentMask};
    Segment* s = segment_init(aligned + i * kSegmentSize, node);
    s->pages[0].block_size = mapping_length;
    return s;
  }

 private:
  std::size_t n_;
  void* base_;
};

std::atomic<std::uint32_t> g_node{0};
os::CpuAndNode movable_node() { return os::CpuAndNode{true, 0, g_node.load()}; }
os::CpuAndNode no_answer() { return os::CpuAndNode{false, 0, 0}; }

TEST(SegmentPool, SearchStartsAtTheThreadsNodeAndWrapsAround) {
  g_node = 3;
  NodeOverride place(&movable_node);
  FakeSegments fake(4);
  SegmentPool pool;
  Segment* on0 = fake.make(0, 0);
  Segment* on5 = fake.make(1, 5);
  Segment* on4 = fake.make(2, 4);
  Segment* on19 = fake.make(3, 19);  // shares list 3 with node 3
  for (Segment* s : {on0, on5, on4}) pool.push(s);
  EXPECT_EQ(pool.take(), on4);
  EXPECT_EQ(pool.take(), on5);
  EXPECT_EQ(pool.take(), on0);
  EXPECT_EQ(pool.take(), nullptr);
  pool.push(on19);
  EXPECT_EQ(pool.count(3), 1u);
  EXPECT_EQ(pool.take(), on19);
  EXPECT_EQ(on19->pool_link, 0u);
}

TEST(SegmentPool, ThirtySecondMissRequeriesTheNode) {
  g_node = 3;
  NodeOverride place(&movable_node);
  FakeSegments fake(2);
  SegmentPool pool;
  for (int i = 0; i < 31; ++i) ASSERT_EQ(pool.take(), nullptr);
  Segment* on4 = fake.make(0, 4);
  Segment* on10 = fake.make(1, 10);
  pool.push(on4);
  pool.push(on10);
  g_node = 9;  // the thread moved; only the 32nd miss notices
  EXPECT_EQ(pool.take(), on10) << "searched from node 9 on: 9 is empty, 10 is next";
  EXPECT_EQ(thread_node(), 9u);
}

TEST(SegmentPool, FailedNodeQueryMeansNodeZero) {
  NodeOverride place(&no_answer);
  EXPECT_EQ(thread_node(), 0u);
}

TEST(SegmentPool, RetainedLimitZeroUnmapsAtOnceUnlessRefused) {
  testing::clean_pools();
  const std::uint64_t limit = max_retained_segments();
  set_max_retained_segments(0);
  Segment* s = map_segment(6);
  const std::uint64_t before = os::unmap_calls();
  release_segment(s);
  EXPECT_EQ(os::unmap_calls(), before + 1);
  EXPECT_EQ(retained_pool().count(6), 0u);

  Segment* kept = map_segment(6);
  os::set_unmap_refusal_for_testing(true);
  release_segment(kept);
  os::set_unmap_refusal_for_testing(false);
  EXPECT_EQ(retained_pool().count(6), 1u) << "a segment the system will not take back is never lost";
  set_max_retained_segments(limit);
  testing::clean_pools();
  EXPECT_EQ(retained_pool().count(6), 0u);
}

TEST(SegmentPool, PurgeUnmapsEveryRetainedSegment) {
  testing::clean_pools();
  for (std::uint32_t node : {0u, 1u, 17u}) release_segment(map_segment(node));
  EXPECT_EQ(retained_pool().count(0), 1u);
  EXPECT_EQ(retained_pool().count(1), 2u);
  const std::uint64_t before = os::unmap_calls();
  purge_segments();
  EXPECT_EQ(os::unmap_calls(), before + 3);
  for (std::size_t k = 0; k < kNodeLists; ++k) EXPECT_EQ(retained_pool().count(k), 0u);
  // A purge of empty pools changes nothing.
  purge_segments();
  EXPECT_EQ(os::unmap_calls(), before + 3);
}

TEST(SegmentPool, PurgeKeepsSegmentsTheSystemRefuses) {
  testing::clean_pools();
  release_segment(map_segment(2));
  release_segment(map_segment(2));
  os::set_unmap_refusal_for_testing(true);
  purge_segments();
  os::set_unmap_refusal_for_testing(false);
  EXPECT_EQ(retained_pool().count(2), 2u);
  purge_segments();
  EXPECT_EQ(retained_pool().count(2), 0u);
}

// --- huge pool -------------------------------------------------------------------------------------------------

TEST(HugePool, LengthClassesAndCaps) {
  struct Case {
    std::uint64_t length;
    std::size_t cls;
  };
  for (const Case& k : {Case{1, 0}, Case{16384, 0}, Case{16385, 1}, Case{32768, 1}, Case{2 * MiB, 7},
                        Case{2 * MiB + 1, 8}, Case{4 * MiB, 8}, Case{4 * MiB + 1, 9}, Case{8 * MiB, 9},
                        Case{8 * MiB + 1, 10}, Case{16 * MiB, 10}}) {
    EXPECT_EQ(huge_class_of_length(k.length), k.cls) << k.length;
    if (k.length > 16384) {
      EXPECT_EQ(huge_first_class(k.length), k.cls) << k.length;
    }
  }
  EXPECT_EQ(huge_first_class(20 * MiB), 10u);
  const std::uint64_t caps[] = {1024, 1024, 1024, 1024, 1024, 512, 256, 128, 64, 32, 16};
  for (std::size_t c = 0; c < kHugeClasses; ++c) EXPECT_EQ(huge_class_cap(c), caps[c]) << c;
}

TEST(HugePool, ShortEntriesOfTheFirstClassStayPooled) {
  g_node = 0;
  NodeOverride place(&movable_node);
  FakeSegments fake(3);
  HugePool pool;
  Segment* short8 = fake.make(0, 0, 5 * MiB / 2);
  Segment* in9 = fake.make(1, 0, 6 * MiB);
  pool.put(short8);
  pool.put(in9);
  EXPECT_EQ(pool.class_count(0, 8), 1u);
  EXPECT_EQ(pool.class_count(0, 9), 1u);
  EXPECT_EQ(pool.take(3 * MiB, 0, huge_first_class(3 * MiB)), in9);
  EXPECT_EQ(pool.class_count(0, 8), 1u) << "the 2.5 MiB mapping went back";
  EXPECT_EQ(pool.node_blocks(0), 1u);
  EXPECT_EQ(pool.take(3 * MiB, 0, 8), nullptr);
  EXPECT_EQ(pool.take(2 * MiB + 1, 0, 8), short8);
  EXPECT_EQ(pool.node_blocks(0), 0u);
}

TEST(HugePool, RequestAbove16MiBFindsNothingEvenInAFullClass) {
  FakeSegments fake(16);
  HugePool pool;
  for (std::size_t i = 0; i < 16; ++i) pool.put(fake.make(i, 2, 16 * MiB));
  EXPECT_EQ(pool.class_count(2, 10), 16u);
  EXPECT_EQ(pool.take(20 * MiB, 2, huge_first_class(20 * MiB)), nullptr);
  EXPECT_EQ(pool.class_count(2, 10), 16u);
  EXPECT_EQ(pool.node_blocks(2), 16u);
}

TEST(HugePool, NearestNodeSearchWrapsAfter15) {
  g_node = 15;
  NodeOverride place(&movable_node);
  FakeSegments fake(2);
  HugePool pool;
  Segment* on14 = fake.make(0, 14, 3 * MiB);
  Segment* on1 = fake.make(1, 1, 3 * MiB);
  pool.put(on14);
  pool.put(on1);
  EXPECT_EQ(pool.take_nearest(3 * MiB, 8), on1);
  EXPECT_EQ(pool.take_nearest(3 * MiB, 8), on14);
  EXPECT_EQ(pool.take_nearest(3 * MiB, 8), nullptr);
}

// --- large blocks ----------------------------------------------------------------------------------------------

TEST(LargeBlocks, PlacementInsideTheMapping) {
  testing::clean_pools();
  struct Case {
    std::uint64_t size, align;
    std::uint64_t offset;  // block - header
  };
  for (const Case& k : {Case{9000, 16, 65536}, Case{1 * MiB, 1 * MiB, 1 * MiB}, Case{4 * MiB, 2 * MiB, 2 * MiB},
                        Case{70000, 131072, 131072}, Case{20000, 8, 65536}}) {
    void* p = alloc_large(k.size, k.align);
    ASSERT_NE(p, nullptr);
    std::uint64_t header;
    std::memcpy(&header, static_cast<char*>(p) - 8, 8);
    EXPECT_EQ(header % kSegmentSize, 0u);
    EXPECT_EQ(addr(p) - header, k.offset) << k.size << "/" << k.align;
    auto* h = reinterpret_cast<Segment*>(header);
    EXPECT_EQ(h->pages[0].block_size, large_mapping_size(k.size, k.align));
    EXPECT_EQ(h->pages[0].live_blocks, k.size);
    EXPECT_LE(h->mapping_base, header);
    EXPECT_GE(h->mapping_base + h->pages[0].block_size, addr(p) + k.size);
    static_cast<char*>(p)[k.size - 1] = 1;
    free_large(p, header);
    testing::clean_pools();
  }
  EXPECT_EQ(large_mapping_size(9000, 16), 9000u + 65536 + 2097152);
  EXPECT_EQ(alloc_large(0, 8), nullptr);
  EXPECT_EQ(alloc_large(100, 3), nullptr);
  EXPECT_EQ(alloc_large(std::uint64_t{1} << 63, 8), nullptr);
}

TEST(LargeBlocks, ClassNineCapIs32PerNode) {
  testing::clean_pools();
  NodeOverride place(&testing::fixed_node<4>);
  std::vector<void*> blocks;
  for (int i = 0; i < 33; ++i) blocks.push_back(LocalAllocator::alloc(3 * MiB, 8));
  EXPECT_EQ(huge_class_of_length(large_mapping_size(3 * MiB, 8)), 9u);
  for (int i = 0; i < 31; ++i) LocalAllocator::dealloc(blocks[i], 3 * MiB, 8);
  EXPECT_EQ(huge_pool().class_count(4, 9), 31u);
  const std::uint64_t before = os::unmap_calls();
  LocalAllocator::dealloc(blocks[31], 3 * MiB, 8);
  EXPECT_EQ(os::unmap_calls(), before) << "the 32nd is pooled";
  EXPECT_EQ(huge_pool().class_count(4, 9), 32u);
  LocalAllocator::dealloc(blocks[32], 3 * MiB, 8);
  EXPECT_EQ(os::unmap_calls(), before + 1) << "the 33rd is released";
  EXPECT_EQ(huge_pool().node_blocks(4), 32u);
  testing::clean_pools();
  EXPECT_EQ(huge_pool().node_blocks(4), 0u);
  EXPECT_EQ(huge_pool().class_count(4, 9), 0u);
}

TEST(LargeBlocks, ClassEightCapIs64PerNode) {
  testing::clean_pools();
  NodeOverride place(&testing::fixed_node<2>);
  std::vector<void*> blocks;
  for (int i = 0; i < 65; ++i) blocks.push_back(LocalAllocator::alloc(1 * MiB, 8));
  const std::uint64_t before = os::unmap_calls();
  for (void* p : blocks) LocalAllocator::dealloc(p, 1 * MiB, 8);
  EXPECT_EQ(huge_pool().class_count(2, 8), 64u);
  EXPECT_EQ(os::unmap_calls(), before + 1);
  testing::clean_pools();
}

TEST(LargeBlocks, MappingsAbove16MiBAreNeverPooled) {
  testing::clean_pools();
  NodeOverride place(&testing::fixed_node<0>);
  void* small_one = LocalAllocator::alloc(12 * MiB, 8);
  LocalAllocator::dealloc(small_one, 12 * MiB, 8);
  ASSERT_EQ(huge_pool().class_count(0, 10), 1u);
  const std::uint64_t maps = os::map_calls();
  const std::uint64_t unmaps = os::unmap_calls();
  void* big = LocalAllocator::alloc(20 * MiB, 8);
  EXPECT_EQ(os::map_calls(), maps + 1) << "a 20 MiB request never finds a pooled mapping";
  EXPECT_EQ(huge_pool().class_count(0, 10), 1u);
  LocalAllocator::dealloc(big, 20 * MiB, 8);
  EXPECT_EQ(os::unmap_calls(), unmaps + 1);
  // 16 MiB + 1 byte of mapping: released at once.
  void* edge = LocalAllocator::alloc(16 * MiB + 1 - 65536 - 2 * MiB, 8);
  ASSERT_EQ(segment_of(static_cast<char*>(edge) - 8)->pages[0].block_size, 16 * MiB + 1);
  LocalAllocator::dealloc(edge, 0, 8);
  EXPECT_EQ(os::unmap_calls(), unmaps + 2);
  testing::clean_pools();
}

TEST(LargeBlocks, FreedBlockReturnsToTheNodeThatMappedIt) {
  testing::clean_pools();
  void* p = nullptr;
  {
    NodeOverride place(&testing::fixed_node<3>);
    p = LocalAllocator::alloc(3 * MiB, 8);
  }
  std::thread([&] {
    NodeOverride place(&testing::fixed_node<0>);
    LocalAllocator::dealloc(p, 3 * MiB, 8);
  }).join();
  EXPECT_EQ(huge_pool().class_count(3, 9), 1u);
  EXPECT_EQ(huge_pool().class_count(0, 9), 0u);
  testing::clean_pools();
}

TEST(LargeBlocks, SteadyLoopOfTensorSizedBlocksMakesNoSystemCall) {
  testing::clean_pools();
  const std::uint64_t sizes[] = {1 * MiB, 3 * MiB, 5 * MiB, 12 * MiB, 16 * MiB - 4 * MiB};
  for (std::uint64_t s : sizes) LocalAllocator::dealloc(LocalAllocator::alloc(s, 64), s, 64);  // warm
  const std::uint64_t maps = os::map_calls();
  const std::uint64_t unmaps = os::unmap_calls();
  for (int round = 0; round < 200; ++round) {
    for (std::uint64_t s : sizes) {
      void* p = LocalAllocator::alloc(s, 64);
      static_cast<char*>(p)[s - 1] = 1;
      LocalAllocator::dealloc(p, s, 64);
    }
  }
  EXPECT_EQ(os::map_calls(), maps);
  EXPECT_EQ(os::unmap_calls(), unmaps);
  testing::clean_pools();
}

}  // namespace
}  // namespace dwellmire
