// Completion latches, indexed regions and the split of chunk ranges into parts.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/failure.hpp"
#include "runtime/palvar/latch.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "runtime/palvar/thread_state.hpp"
#include "test_support.hpp"

namespace palvar {
namespace {

std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const orlix::InvariantFailure& e) {
    return e.message();
  }
  return "";
}

TEST(SplitChunkRange, WorkedExamples) {
  struct Case {
    std::uint64_t total, parts;
    std::vector<PartRange> expected;
  };
  const std::vector<Case> cases = {
      {10, 3, {{0, 4}, {4, 7}, {7, 10}}},
      {2, 4, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
      {5, 2, {{0, 3}, {3, 5}}},
      {10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},  // 40,000 items in 4,096-chunks with 3 workers
      {10, 5, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}}},
      {4, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
  };
  for (const Case& c : cases)
    for (std::uint64_t k = 0; k < c.parts; ++k) EXPECT_EQ(split_chunk_range(c.total, c.parts, k), c.expected[k]);
  EXPECT_EQ(failure_text([] { split_chunk_range(5, 0, 0); }), "attempt to divide by zero");
}

TEST(SplitChunkRange, PartCountsForWorkerCounts) {
  // (workers, chunks) -> parts = min(max(workers, 1) + 1, chunks)
  struct Case {
    std::uint64_t workers, chunks, parts;
  };
  for (Case c : {Case{3, 10, 4}, Case{8, 4, 4}, Case{8, 16, 9}, Case{16, 64, 17}, Case{64, 64, 64},
                 Case{64, 1000, 65}, Case{1, 5, 2}, Case{0, 5, 2}, Case{3, 1, 1},
                 Case{std::numeric_limits<std::uint64_t>::max(), 7, 7}}) {
    EXPECT_EQ(part_count(c.workers, c.chunks), c.parts) << c.workers << " " << c.chunks;
  }
  // Every split covers [0, chunks) in order without gaps, and part 0 is the largest.
  for (std::uint64_t workers : {3u, 8u, 16u, 64u}) {
    for (std::uint64_t chunks : {1u, 2u, 5u, 9u, 17u, 63u, 64u, 65u, 130u, 1000u}) {
      std::uint64_t parts = part_count(workers, chunks);
      std::uint64_t next = 0;
      for (std::uint64_t k = 0; k < parts; ++k) {
        PartRange r = split_chunk_range(chunks, parts, k);
        ASSERT_EQ(r.start, next);
        ASSERT_GE(r.end, r.start + 1);  // never an empty part
        ASSERT_LE(r.end - r.start, split_chunk_range(chunks, parts, 0).end);
        next = r.end;
      }
      ASSERT_EQ(next, chunks);
    }
  }
}

TEST(ChunkedRange, ChunkBounds) {
  ChunkedRange r{4096, 10'000};
  EXPECT_EQ(r.chunk_count(), 3u);
  EXPECT_EQ(r.chunk_start(2), 8192u);
  EXPECT_EQ(r.chunk_end(2), 10'000u);
  EXPECT_EQ((ChunkedRange{4096, 40'000}).chunk_count(), 10u);
  EXPECT_EQ((ChunkedRange{4096, 40'000}).chunk_end(9) - (ChunkedRange{4096, 40'000}).chunk_start(9), 3136u);
  EXPECT_EQ((ChunkedRange{4096, 16'384}).chunk_count(), 4u);
  EXPECT_EQ((ChunkedRange{4096, 16'385}).chunk_count(), 5u);
  EXPECT_EQ((ChunkedRange{512, 32'768}).chunk_count(), 64u);
  EXPECT_EQ((ChunkedRange{512, 32'769}).chunk_count(), 65u);
  EXPECT_EQ((ChunkedRange{512, 0}).chunk_count(), 0u);
}

TEST(IndexedRegion, EnterAndRestore) {
  IndexedRegion::state() = {0, 77};  // a stale depth from an earlier region
  EXPECT_FALSE(IndexedRegion::inside());
  IndexedRegionState outer = IndexedRegion::enter();
  EXPECT_EQ(IndexedRegion::state().depth, 1u);
  EXPECT_TRUE(IndexedRegion::inside());
  IndexedRegionState inner = IndexedRegion::enter();
  EXPECT_EQ(IndexedRegion::state().depth, 2u);
  IndexedRegion::restore(inner);
  EXPECT_EQ(IndexedRegion::state().in_region, 1u);
  EXPECT_EQ(IndexedRegion::state().depth, 1u);
  IndexedRegion::restore(outer);
  EXPECT_EQ(IndexedRegion::state().in_region, 0u);
  EXPECT_FALSE(IndexedRegion::inside());

  IndexedRegion::state() = {1, 3};
  std::uint64_t seen = 0;
  run_chunks(2, [&](std::uint64_t) { seen = IndexedRegion::state().depth; });
  EXPECT_EQ(seen, 4u);
  EXPECT_EQ(IndexedRegion::state().in_region, 1u);
  EXPECT_EQ(IndexedRegion::state().depth, 3u);
  IndexedRegion::state() = {};
}

TEST(IndexedRegion, DepthOverflowFailsAndChangesNothing) {
  IndexedRegion::state() = {1, std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(failure_text([] { IndexedRegion::enter(); }), "invariant: indexed-region nesting depth fits usize");
  EXPECT_EQ(failure_text([] { run_chunks(1, [](std::uint64_t) {}); }),
            "invariant: indexed-region nesting depth fits usize");
  EXPECT_EQ(IndexedRegion::state().depth, std::numeric_limits<std::uint64_t>::max());
  IndexedRegion::state() = {};
}

TEST(IndexedRegion, RunnerRestoresAfterAFailureAndRunsNothingForZero) {
  IndexedRegion::state() = {};
  std::vector<std::uint64_t> ran;
  EXPECT_THROW(run_chunks(5,
                          [&](std::uint64_t i) {
                            ran.push_back(i);
                            if (i == 2) throw std::runtime_error("chunk failed");
                          }),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(IndexedRegion::state().in_region, 0u);
  run_chunks(0, [&](std::uint64_t) { ran.push_back(99); });
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_EQ(IndexedRegion::state().in_region, 0u);
}

TEST(CountLatch, CountsDownAndWakesWaiters) {
  LatchRef latch = LatchRef::create();
  latch->wait();  // pending 0: returns after passing the lock once
  latch->add_pending(3);
  std::vector<std::thread> parts;
  for (int i = 0; i < 3; ++i) {
    CountLatch* ref = latch.share();
    parts.emplace_back([ref] { LatchGuard guard(ref); });
  }
  latch->wait();
  EXPECT_EQ(latch->pending(), 0u);
  for (auto& t : parts) t.join();
  // Read once the parts are done: `wait` may return as soon as the count is 0, before the last count-down has
  // raised the epoch.
  EXPECT_EQ(latch->epoch(), 1u);  // only the last count-down raises the epoch
  EXPECT_EQ(latch->strong_count(), 1u);
  EXPECT_FALSE(latch->panicked());
  EXPECT_FALSE(latch->poisoned());
}

// Many short latches with a waiter that sleeps: a count-down that lands between the waiter's epoch read and
// its sleep must still end the wait. Two long-lived threads count each round's latch down.
TEST(CountLatch, NoLostWakeUps) {
  const int rounds = 3000 / static_cast<int>(testing::kStressScale);
  std::atomic<CountLatch*> slot[2] = {nullptr, nullptr};
  std::vector<std::thread> counters;
  for (int k = 0; k < 2; ++k) {
    counters.emplace_back([&, k] {
      for (int r = 0; r < rounds; ++r) {
        CountLatch* l;
        while ((l = slot[k].exchange(nullptr, std::memory_order_acq_rel)) == nullptr) std::this_thread::yield();
        LatchGuard g(l);
      }
    });
  }
  for (int r = 0; r < rounds; ++r) {
    LatchRef latch = LatchRef::create();
    latch->add_pending(2);
    slot[0].store(latch.share(), std::memory_order_release);
    slot[1].store(latch.share(), std::memory_order_release);
    latch->wait();
    ASSERT_EQ(latch->pending(), 0u);
  }
  for (auto& t : counters) t.join();
}

std::string what_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The first failure recorded is the call's; taking it leaves the latch without one, and the taker holds the only
// reference, so the exception is freed on the thread that read it even when a part drops the block last.
TEST(CountLatch, KeepsTheFirstFailureAndHandsItToTheTaker) {
  LatchRef latch = LatchRef::create();
  latch->add_pending(1);
  CountLatch* part = latch.share();
  std::thread([part] {
    part->record_failure(std::make_exception_ptr(std::runtime_error("first")));
    part->record_failure(std::make_exception_ptr(std::runtime_error("second")));
    part->count_down();
  }).join();
  EXPECT_TRUE(latch->panicked());
  const std::exception_ptr failure = latch->take_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(what_of(failure), "first");
  EXPECT_FALSE(latch->take_failure());
  latch.reset();
  part->release();  // the part's reference is the last: the block goes, the failure stays with its taker
  EXPECT_EQ(what_of(failure), "first");
}

TEST(CountLatch, TheLastReferenceFreesTheBlock) {
  // Run under the address sanitizer this also shows that a job may be the last holder.
  LatchRef latch = LatchRef::create();
  latch->add_pending(1);
  CountLatch* job = latch.share();
  latch->count_down();
  latch.reset();
  EXPECT_EQ(job->strong_count(), 1u);
  job->release();
}

}  // namespace
}  // namespace palvar

#include "runtime/palvar/detail/maintenance.hpp"

namespace palvar {
namespace {

TEST(IdleMaintenance, AtMostEveryHalfSecond) {
  using detail::IdleMaintenance;
  struct Case {
    std::optional<std::uint64_t> last;
    std::uint64_t now;
    bool due;
  };
  for (Case c : {Case{std::nullopt, 0, true}, Case{1'000, 1'000, false}, Case{1'000, 500'000'999, false},
                 Case{1'000, 500'001'000, true}, Case{900'000'000, 100, false}}) {
    EXPECT_EQ(IdleMaintenance::due(c.last, c.now), c.due);
  }
}

}  // namespace
}  // namespace palvar
