// The sampling profiler and the leak detector. Switching a mode on is for the life of the process, so every
// test that does runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "alloc/detail/profiler_hooks.hpp"
#include "alloc/dwellmire.hpp"
#include "alloc/profiler.hpp"
#include "fresh_process.hpp"
#include "test_support.hpp"

namespace dwellmire {
namespace {

TEST(Profiler, OffByDefaultAndFreesFindNoRecord) {
  EXPECT_FALSE(profiler_settings().profiling_active);
  void* p = LocalAllocator::alloc(64, 8);
  EXPECT_FALSE(live_sample(p).has_value());
  LocalAllocator::dealloc(p, 64, 8);
}

TEST(Profiler, StackIdDiagnosticForm) {
  EXPECT_EQ(stack_id_diag(StackId{0}), "StackId(0)");
  EXPECT_EQ(stack_id_diag(StackId{(5u << 26) | 12}), "StackId(335544332)");
}

[[gnu::noinline]] void* alloc_from_one_site(std::size_t size) {
  void* p = LocalAllocator::alloc(size, 8);
  asm volatile("" ::: "memory");
  return p;
}

TEST(Profiler, LeakDetectorRecordsEveryLiveBlockUnderOneStack) {
  in_fresh_process([] {
    enable_leak_detector();
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(alloc_from_one_site(48 + static_cast<std::size_t>(i)));
    REQUIRE(live_sample_count() == 10);
    const auto first = live_sample(blocks[0]);
    REQUIRE(first.has_value() && first->size == 48);
    const StackId id = first->stack;
    REQUIRE(stack_frame_count(id) >= 2);
    for (void* p : blocks) REQUIRE(live_sample(p).has_value() && live_sample(p)->stack == id);
    REQUIRE(stack_reference_count(id) == 10);
    const std::size_t shard = id.value >> 26;
    const std::size_t free_before = interner_free_slots(shard);
    for (void* p : blocks) LocalAllocator::dealloc(p, 0, 8);
    REQUIRE(live_sample_count() == 0);
    REQUIRE(stack_reference_count(id) == 0);
    REQUIRE(interner_free_slots(shard) == free_before + 1);
    for (std::size_t s = 0; s < 64; ++s) REQUIRE(!live_table_shard_nonempty(s));
    return true;
  });
}

TEST(Profiler, ReallocInPlaceKeepsTheRecordAndAMoveReplacesIt) {
  in_fresh_process([] {
    enable_leak_detector();
    void* p = LocalAllocator::alloc(20, 8);
    REQUIRE(LocalAllocator::realloc(p, 20, 8, 30) == p);
    REQUIRE(live_sample(p).has_value() && live_sample(p)->size == 20);
    void* q = LocalAllocator::realloc(p, 30, 8, 400);
    REQUIRE(q != p);
    REQUIRE(!live_sample(p).has_value());
    REQUIRE(live_sample(q).has_value() && live_sample(q)->size == 400);
    LocalAllocator::dealloc(q, 400, 8);
    REQUIRE(live_sample_count() == 0);
    return true;
  });
}

TEST(Profiler, RecordingAnAddressAgainKeepsTheNewerRecord) {
  in_fresh_process([] {
    enable_leak_detector();
    void* p = alloc_from_one_site(64);
    const StackId older = live_sample(p)->stack;
    allocation_hook(p, 99);  // a second record for the same address, from another call path
    const auto now = live_sample(p);
    REQUIRE(now.has_value() && now->size == 99);
    REQUIRE(!(now->stack == older));
    REQUIRE(stack_reference_count(older) == 0);
    REQUIRE(stack_reference_count(now->stack) == 1);
    LocalAllocator::dealloc(p, 64, 8);
    REQUIRE(live_sample_count() == 0);
    return true;
  });
}

TEST(Profiler, SamplingTakesTheFirstAllocationOfEveryThread) {
  in_fresh_process([] {
    enable_sampling(524288);
    bool ok = true;
    for (int t = 0; t < 2; ++t) {
      std::thread([&] {
        void* p = LocalAllocator::alloc(32, 8);
        void* q = LocalAllocator::alloc(32, 8);
        ok = ok && live_sample(p).has_value() && !live_sample(q).has_value();
        ok = ok && sample_countdown() > 0;
        LocalAllocator::dealloc(p, 32, 8);
        LocalAllocator::dealloc(q, 32, 8);
      }).join();
    }
    return ok;
  });
}

TEST(Profiler, ThreadsWithTheSameSequenceSampleTheSamePositions) {
  in_fresh_process([] {
    enable_sampling(4096);
    std::vector<int> positions[2];
    for (auto& pos : positions) {
      std::thread([&pos] {
        std::vector<void*> blocks;
        for (int i = 0; i < 400; ++i) {
          blocks.push_back(LocalAllocator::alloc(64 + static_cast<std::size_t>(i % 7) * 100, 8));
          if (live_sample(blocks.back()).has_value()) pos.push_back(i);
        }
        for (void* p : blocks) LocalAllocator::dealloc(p, 0, 8);
      }).join();
    }
    REQUIRE(positions[0].size() > 5);
    REQUIRE(positions[0].size() < 200);
    REQUIRE(positions[0] == positions[1]);
    return true;
  });
}

TEST(Profiler, AHugeAllocationIsAlwaysSampledAndSoIsTheNext) {
  in_fresh_process([] {
    enable_sampling(524288);
    void* first = LocalAllocator::alloc(16, 8);  // sampled: the countdown starts at 0
    REQUIRE(live_sample(first).has_value());
    REQUIRE(sample_countdown() > 0);
    void* big = LocalAllocator::alloc(16 << 20, 8);
    REQUIRE(live_sample(big).has_value());
    REQUIRE(sample_countdown() < 0);  // a draw is at most about 20.7 x 524288 < 16 MiB
    void* next = LocalAllocator::alloc(16, 8);
    REQUIRE(live_sample(next).has_value());
    for (void* p : {first, big, next}) LocalAllocator::dealloc(p, 0, 8);
    REQUIRE(live_sample_count() == 0);
    return true;
  });
}

TEST(Profiler, IntervalZeroSamplesEveryAllocation) {
  in_fresh_process([] {
    enable_sampling(0);
    std::vector<void*> blocks;
    for (int i = 0; i < 50; ++i) blocks.push_back(LocalAllocator::alloc(16 + static_cast<std::size_t>(i), 8));
    for (void* p : blocks) REQUIRE(live_sample(p).has_value());
    for (void* p : blocks) LocalAllocator::dealloc(p, 0, 8);
    return live_sample_count() == 0;
  });
}

TEST(Profiler, TwoThreadsInterningOnePathShareOneSlot) {
  const std::uint64_t frames[] = {0x401000, 0x402000, 0x403000};
  StackId ids[2];
  std::latch start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    ids[0] = intern_stack(frames);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    ids[1] = intern_stack(frames);
  });
  a.join();
  b.join();
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(stack_reference_count(ids[0]), 2u);
  EXPECT_EQ(stack_frame_count(ids[0]), 3u);
  release_stack(ids[0]);
  EXPECT_EQ(stack_reference_count(ids[0]), 1u);
  release_stack(ids[1]);
  EXPECT_EQ(stack_reference_count(ids[0]), 0u);
  // The freed slot is reused for the next new stack of that shard; an empty list is interned like any other.
  const std::uint64_t none[] = {0};
  const StackId empty = intern_stack(std::span<const std::uint64_t>(none, 0));
  EXPECT_EQ(stack_frame_count(empty), 0u);
  EXPECT_EQ(stack_reference_count(empty), 1u);
  release_stack(empty);
  release_stack(empty);  // releasing a free slot does nothing
  EXPECT_EQ(stack_reference_count(empty), 0u);
}

}  // namespace
}  // namespace dwellmire
