// The Chase-Lev deque, the admission ring and a worker's queue set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/failure.hpp"
#include "runtime/palvar/admission_queue.hpp"
#include "runtime/palvar/chase_lev.hpp"
#include "runtime/palvar/local_queue.hpp"
#include "test_support.hpp"

namespace palvar {
namespace {

using testing::Counts;
using testing::counting_task;

std::uint64_t tag_of(const Task& t) { return t.payload_as<testing::CountingPayload>().tag; }

TEST(ChaseLevDeque, GrowsOnTheFullRingAndPopsNewestFirst) {
  Counts counts;
  ChaseLevDeque d;
  for (std::uint64_t i = 0; i < 255; ++i) d.push(counting_task(counts, i));
  EXPECT_EQ(d.capacity(), 256u);
  EXPECT_EQ(d.retired_count(), 0u);
  d.push(counting_task(counts, 255));  // the 256th push grows first
  EXPECT_EQ(d.capacity(), 512u);
  EXPECT_EQ(d.retired_count(), 1u);
  for (std::uint64_t i = 256; i-- > 0;) {
    auto t = d.pop();
    ASSERT_TRUE(t);
    EXPECT_EQ(tag_of(*t), i);
  }
  EXPECT_FALSE(d.pop());
  EXPECT_EQ(d.bottom(), d.top());
  EXPECT_EQ(counts.drops.load(), 0u);
}

TEST(ChaseLevDeque, GrowthKeepsTasksAcrossTheWrap) {
  // Move top forward first so that the live range wraps the ring when it grows.
  Counts counts;
  ChaseLevDeque d;
  for (std::uint64_t i = 0; i < 200; ++i) d.push(counting_task(counts, i));
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_EQ(d.steal().status, ChaseLevDeque::StealStatus::Success);
  for (std::uint64_t i = 0; i < 600; ++i) d.push(counting_task(counts, 1000 + i));
  EXPECT_EQ(d.capacity(), 1024u);
  for (std::uint64_t i = 0; i < 600; ++i) {
    auto r = d.steal();
    ASSERT_EQ(r.status, ChaseLevDeque::StealStatus::Success);
    EXPECT_EQ(tag_of(r.task), 1000 + i);
  }
  EXPECT_EQ(d.steal().status, ChaseLevDeque::StealStatus::Empty);
}

TEST(ChaseLevDeque, PopOnEmptyLeavesIndicesEqual) {
  ChaseLevDeque d;
  EXPECT_FALSE(d.pop());
  EXPECT_EQ(d.bottom(), 0);
  EXPECT_EQ(d.top(), 0);
  EXPECT_EQ(d.steal().status, ChaseLevDeque::StealStatus::Empty);
}

TEST(ChaseLevDeque, BatchStealTakesHalfUpToSixteen) {
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {{1, 1}, {2, 1}, {3, 1}, {31, 15}, {40, 16}};
  for (auto [held, expected] : cases) {
    Counts counts;
    ChaseLevDeque d;
    for (std::uint64_t i = 0; i < held; ++i) d.push(counting_task(counts, i));
    Task batch[ChaseLevDeque::kMaxBatch];
    auto r = d.steal_batch(batch);
    ASSERT_EQ(r.status, ChaseLevDeque::StealStatus::Success) << held;
    EXPECT_EQ(r.count, expected) << held;
    for (std::uint32_t i = 0; i < r.count; ++i) EXPECT_EQ(tag_of(batch[i]), i);  // oldest first
    EXPECT_EQ(d.len(), static_cast<std::int64_t>(held - expected));
  }
  ChaseLevDeque empty;
  Task batch[ChaseLevDeque::kMaxBatch];
  EXPECT_EQ(empty.steal_batch(batch).status, ChaseLevDeque::StealStatus::Empty);
}

TEST(ChaseLevDeque, DropReleasesQueuedTasksOnce) {
  Counts counts;
  {
    ChaseLevDeque d;
    for (std::uint64_t i = 0; i < 300; ++i) d.push(counting_task(counts, i));  // across a growth
    for (int i = 0; i < 10; ++i) d.pop();
    for (int i = 0; i < 10; ++i) d.steal();
  }
  EXPECT_EQ(counts.drops.load(), 280u);
  EXPECT_EQ(counts.runs.load(), 0u);
}

TEST(ChaseLevDeque, CapacityGrowthInvariants) {
  EXPECT_EQ(ChaseLevDeque::grown_capacity(256), 512u);
  auto message_of = [](std::uint64_t c) {
    try {
      ChaseLevDeque::grown_capacity(c);
    } catch (const orlix::InvariantFailure& f) {
      return f.message();
    }
    return std::string();
  };
  EXPECT_EQ(message_of(std::uint64_t{1} << 63), "assertion failed: capacity.is_power_of_two()");
  EXPECT_EQ(message_of(std::uint64_t{1} << 55), "invariant: deque capacity has a valid allocation layout");
  EXPECT_EQ(message_of(std::uint64_t{1} << 54), "");
}

// One owner pushing and popping against thieves that steal singly and in batches: every task is taken exactly
// once. This is the race in which an owner's pop and a batch steal could otherwise both take one slot. A lost
// fence in the owner's pop shows only when the processor delays the owner's store while two steals complete, so
// the race is run in several rounds on fresh deques (about one round in twenty misses it on a loaded machine).
namespace {
// Returns the first task taken other than once, or `total` when every task was taken exactly once.
std::uint64_t owner_against_thieves_round(std::uint64_t total) {
  std::vector<std::atomic<std::uint32_t>> taken(total);
  Counts counts;
  ChaseLevDeque d;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> consumed{0};

  auto take = [&](const Task& t) {
    taken[tag_of(t)].fetch_add(1, std::memory_order_relaxed);
    consumed.fetch_add(1, std::memory_order_relaxed);
  };
  std::vector<std::thread> thieves;
  for (int k = 0; k < 4; ++k) {
    thieves.emplace_back([&, k] {
      Task batch[ChaseLevDeque::kMaxBatch];
      while (!done.load(std::memory_order_acquire)) {
        if (k == 0) {
          auto r = d.steal();
          if (r.status == ChaseLevDeque::StealStatus::Success) take(r.task);
        } else {
          auto r = d.steal_batch(batch);
          if (r.status == ChaseLevDeque::StealStatus::Success)
            for (std::uint32_t i = 0; i < r.count; ++i) take(batch[i]);
        }
      }
    });
  }
  // The owner keeps the deque short so that its pops meet the batch steals near the top.
  std::uint64_t next = 0;
  while (next < total) {
    // Bursts pushed and then popped all the way down meet the batch steals still copying near the top.
    const int burst = next % 3 == 0 ? 40 : 20;
    for (int i = 0; i < burst && next < total; ++i) d.push(counting_task(counts, next++));
    while (auto t = d.pop()) take(*t);
  }
  while (auto t = d.pop()) take(*t);
  // A task taken twice makes `consumed` pass `total`; one never taken would keep it below, so the wait is bounded.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (consumed.load() < total && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  done.store(true, std::memory_order_release);
  for (auto& t : thieves) t.join();
  for (std::uint64_t i = 0; i < total; ++i)
    if (taken[i].load() != 1) return i;
  return total;
}
}  // namespace

TEST(ChaseLevDeque, OwnerAgainstThievesTakesEveryTaskOnce) {
  const std::uint64_t total = 1'000'000 / testing::kStressScale;
  for (int round = 0; round < 4; ++round) {
    const std::uint64_t bad = owner_against_thieves_round(total);
    ASSERT_EQ(bad, total) << "task " << bad << " was not taken exactly once (round " << round << ")";
  }
}

TEST(ChaseLevDeque, LastTaskRaceHasOneWinner) {
  // One thief thread for all rounds; each round the owner pushes one task and both race for it.
  const int rounds = 20000 / static_cast<int>(testing::kStressScale);
  Counts counts;
  ChaseLevDeque d;
  std::atomic<int> round{-1}, thief_done{-1}, winners{0};
  std::thread thief([&] {
    for (int r = 0; r < rounds; ++r) {
      while (round.load(std::memory_order_acquire) != r) std::this_thread::yield();
      for (;;) {
        auto res = d.steal();
        if (res.status == ChaseLevDeque::StealStatus::Success) winners.fetch_add(1);
        if (res.status != ChaseLevDeque::StealStatus::LostRace) break;
      }
      thief_done.store(r, std::memory_order_release);
    }
  });
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    winners.store(0);
    d.push(counting_task(counts, static_cast<std::uint64_t>(r)));
    round.store(r, std::memory_order_release);
    if (d.pop()) winners.fetch_add(1);
    while (thief_done.load(std::memory_order_acquire) != r) std::this_thread::yield();
    if (winners.load() != 1) ++failures;
  }
  thief.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(d.len(), 0);
}

TEST(AdmissionQueue, HoldsOneLapFifoAndRefusesTheNext) {
  Counts counts;
  AdmissionQueue q;
  for (std::uint64_t i = 0; i < AdmissionQueue::kCapacity; ++i) ASSERT_TRUE(q.push(i % 4, counting_task(counts, i)));
  EXPECT_FALSE(q.push(1, counting_task(counts, 9999)));
  for (std::uint64_t i = 0; i < AdmissionQueue::kCapacity; ++i) {
    auto e = q.pop();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->priority, i % 4);
    EXPECT_EQ(tag_of(e->task), i);
  }
  EXPECT_FALSE(q.pop());
  // Several laps through the ring.
  for (std::uint64_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(q.push(1, counting_task(counts, i)));
    ASSERT_EQ(tag_of(q.pop()->task), i);
  }
  EXPECT_EQ(counts.drops.load(), 0u);
}

TEST(AdmissionQueue, DropReleasesHeldEntries) {
  Counts counts;
  {
    AdmissionQueue q;
    for (int i = 0; i < 5; ++i) q.push(1, counting_task(counts));
    q.pop();
  }
  EXPECT_EQ(counts.drops.load(), 4u);
}

TEST(AdmissionQueue, ProducersAndConsumersExchangeEveryEntryOnce) {
  const std::uint64_t per_producer = 100'000 / testing::kStressScale;
  const int producers = 3, consumers = 3;
  std::vector<std::atomic<std::uint32_t>> seen(per_producer * producers);
  Counts counts;
  AdmissionQueue q;
  std::atomic<std::uint64_t> received{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < per_producer; ++i)
        while (!q.push(1, counting_task(counts, p * per_producer + i))) std::this_thread::yield();
    });
  for (int c = 0; c < consumers; ++c)
    threads.emplace_back([&] {
      while (received.load() < per_producer * producers) {
        if (auto e = q.pop()) {
          seen[tag_of(e->task)].fetch_add(1);
          received.fetch_add(1);
        }
      }
    });
  for (auto& t : threads) t.join();
  for (auto& s : seen) ASSERT_EQ(s.load(), 1u);
}

TEST(LocalQueue, StealBatchSkipsAVictimWithNoPendingCount) {
  Counts counts;
  LocalQueue thief, victim;
  for (int i = 0; i < 5; ++i) victim.deque(1).push(counting_task(counts, i));
  victim.admission().push(2, counting_task(counts, 99));
  // The count says empty: the queues are not looked at.
  EXPECT_FALSE(thief.steal_batch_from(victim));
  EXPECT_EQ(victim.deque(1).len(), 5);
}

TEST(LocalQueue, StealBatchFromTheAdmissionRing) {
  Counts counts;
  LocalQueue thief, victim;
  for (std::uint64_t i = 0; i < 20; ++i) victim.admission().push(static_cast<std::uint8_t>(i % 4), counting_task(counts, i));
  victim.add_pending(20);
  auto got = thief.steal_batch_from(victim);
  ASSERT_TRUE(got);
  EXPECT_EQ(tag_of(*got), 0u);
  EXPECT_EQ(victim.pending(), 4);
  EXPECT_EQ(thief.pending(), 15);
  // The fifteen others went into the thief's deques by their priority tags.
  std::int64_t in_deques = 0;
  for (int p = 0; p < 4; ++p) in_deques += thief.deque(p).len();
  EXPECT_EQ(in_deques, 15);
  EXPECT_EQ(thief.deque(0).len(), 3);  // tags 4, 8, 12
  EXPECT_EQ(thief.deque(1).len(), 4);  // tags 1, 5, 9, 13
  EXPECT_EQ(thief.deque(3).len(), 4);  // tags 3, 7, 11, 15
}

TEST(LocalQueue, StealBatchPrefersTheHighestPriorityDeque) {
  Counts counts;
  LocalQueue thief, victim;
  for (std::uint64_t i = 0; i < 10; ++i) victim.deque(1).push(counting_task(counts, i));
  for (std::uint64_t i = 0; i < 6; ++i) victim.deque(3).push(counting_task(counts, 100 + i));
  victim.add_pending(16);
  auto got = thief.steal_batch_from(victim);
  ASSERT_TRUE(got);
  EXPECT_EQ(tag_of(*got), 100u);
  EXPECT_EQ(thief.deque(3).len(), 2);  // 6 held: 3 taken, one returned, two kept
  EXPECT_EQ(thief.pending(), 2);
  EXPECT_EQ(victim.pending(), 13);
}

TEST(LocalQueue, PopForAHelperTakesOldestByPriorityThenAdmission) {
  Counts counts;
  LocalQueue q;
  EXPECT_FALSE(q.pop());
  q.deque(0).push(counting_task(counts, 1));
  q.deque(2).push(counting_task(counts, 2));
  q.deque(2).push(counting_task(counts, 3));
  q.admission().push(3, counting_task(counts, 4));
  q.add_pending(4);
  std::vector<std::uint64_t> order;
  while (auto t = q.pop()) order.push_back(tag_of(*t));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 1, 4}));
  EXPECT_EQ(q.pending(), 0);
}

TEST(LocalQueue, DrainMovesAdmissionEntriesByPriority) {
  Counts counts;
  LocalQueue q;
  for (std::uint64_t i = 0; i < 8; ++i) q.admission().push(static_cast<std::uint8_t>(i % 4), counting_task(counts, i));
  q.add_pending(8);
  q.drain_admission();
  for (int p = 0; p < 4; ++p) EXPECT_EQ(q.deque(p).len(), 2);
  EXPECT_EQ(q.pending(), 8);
  auto t = q.pop_own();
  ASSERT_TRUE(t);
  EXPECT_EQ(tag_of(*t), 7u);  // newest of priority 3
  EXPECT_EQ(q.pending(), 7);
}

}  // namespace
}  // namespace palvar
