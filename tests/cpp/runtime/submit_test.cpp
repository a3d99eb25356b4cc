// Task submission: target choice, slot and admission placement, refusals and the wake-up of parked workers.
// These run on cores without threads, so nothing takes the tasks and every placement can be observed.
#include <gtest/gtest.h>

#include <vector>

#include "base/failure.hpp"
#include "runtime/palvar/executor.hpp"
#include "test_support.hpp"

namespace palvar {
namespace {

using testing::Counts;
using testing::counting_task;

// The calling thread poses as worker `index` for the scope.
class AsWorker {
 public:
  explicit AsWorker(std::uint64_t index) : saved_(worker_identity()) { worker_identity() = {1, index}; }
  ~AsWorker() { worker_identity() = saved_; }

 private:
  WorkerIdentity saved_;
};

std::uint64_t admitted(ExecutorCore& core, std::uint64_t w) { return core.worker(w).queue.admission().tail(); }

TEST(SubmitJob, QuietExecutorTargetsWorkerOneWithoutTouchingTheCounter) {
  for (std::uint64_t n : {1u, 4u, 8u}) {
    auto core = ExecutorCore::create_without_threads(n);
    Counts counts;
    submit_counter() = 0;
    ASSERT_TRUE(core->submit_job(counting_task(counts)));
    std::uint64_t target = 1 % n;
    EXPECT_EQ(admitted(*core, target), 1u) << n;
    EXPECT_EQ(core->worker(target).queue.pending(), 1);
    EXPECT_EQ(submit_counter(), 0u);
    EXPECT_EQ(core->queued(), 1u);
  }
}

TEST(SubmitJob, BusyExecutorAdvancesTheRoundRobinCounter) {
  auto core = ExecutorCore::create_without_threads(8);
  Counts counts;
  submit_counter() = 0;
  // Three in a row, none started: 1 (quiet), then the counter gives 1 and 2.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(core->submit_job(counting_task(counts)));
  EXPECT_EQ(admitted(*core, 1), 2u);
  EXPECT_EQ(admitted(*core, 2), 1u);
  EXPECT_EQ(submit_counter(), 2u);

  submit_counter() = 6;
  ASSERT_TRUE(core->submit_job(counting_task(counts)));
  EXPECT_EQ(admitted(*core, 7), 1u);
  EXPECT_EQ(submit_counter(), 7u);

  auto small = ExecutorCore::create_without_threads(3);
  ASSERT_TRUE(small->submit_job(counting_task(counts)));  // quiet: worker 1
  submit_counter() = 6;
  ASSERT_TRUE(small->submit_job(counting_task(counts)));  // busy: 7 mod 3
  EXPECT_EQ(admitted(*small, 1), 2u);
}

TEST(SubmitJob, TheTargetWorkerFillsItsOwnSlotFirst) {
  auto core = ExecutorCore::create_without_threads(4);
  Counts counts;
  AsWorker me(1);
  ASSERT_TRUE(core->submit_job(counting_task(counts, 1)));
  EXPECT_TRUE(core->worker(1).slot_full());
  EXPECT_EQ(core->worker(1).queue.pending(), 0);
  // Busy now; a counter of 0 makes the next target 1 again: the slot is full, so the ring takes it.
  submit_counter() = 0;
  ASSERT_TRUE(core->submit_job(counting_task(counts, 2)));
  EXPECT_EQ(admitted(*core, 1), 1u);
  EXPECT_EQ(core->worker(1).queue.pending(), 1);

  auto one = ExecutorCore::create_without_threads(1);
  AsWorker zero(0);
  ASSERT_TRUE(one->submit_job(counting_task(counts, 3)));
  EXPECT_TRUE(one->worker(0).slot_full());
  auto t = one->worker(0).take_slot(true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->payload_as<testing::CountingPayload>().tag, 3u);
  EXPECT_FALSE(one->worker(0).slot_full());
}

TEST(SubmitJob, AFullAdmissionRingRefusesAndDropsTheTask) {
  auto core = ExecutorCore::create_without_threads(2);
  Counts counts;
  // Fill worker 1's ring: the first submission targets it (quiet), the others follow an odd counter.
  for (std::uint64_t i = 0; i < AdmissionQueue::kCapacity; ++i) {
    submit_counter() = 0;
    ASSERT_TRUE(core->submit_job(counting_task(counts)));
  }
  EXPECT_EQ(admitted(*core, 1), AdmissionQueue::kCapacity);
  std::uint64_t queued_before = core->queued();
  submit_counter() = 0;
  auto refused = core->submit_job(counting_task(counts));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic(), "ResourceExhausted(\"worker 1 scheduler admission queue is full\")");
  EXPECT_EQ(core->queued(), queued_before);
  EXPECT_EQ(counts.drops.load(), 1u);
  EXPECT_EQ(counts.runs.load(), 0u);
}

// A burst places its tasks exactly where the same number of single submissions would, none started between.
TEST(SubmitJob, ABurstPlacesLikeOneSubmissionAfterAnother) {
  for (std::uint64_t n : {1u, 3u, 8u}) {
    for (std::uint64_t count : {1u, 2u, 7u, 16u}) {
      Counts counts;
      auto one_by_one = ExecutorCore::create_without_threads(n);
      submit_counter() = 5;
      for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(one_by_one->submit_job(counting_task(counts, i)));
      const std::uint64_t counter_after = submit_counter();

      auto burst_core = ExecutorCore::create_without_threads(n);
      std::vector<Task> burst;
      for (std::uint64_t i = 0; i < count; ++i) burst.push_back(counting_task(counts, i));
      submit_counter() = 5;
      ASSERT_TRUE(burst_core->submit_jobs(burst.data(), count));
      EXPECT_EQ(submit_counter(), counter_after);
      EXPECT_EQ(burst_core->queued(), count);
      for (std::uint64_t w = 0; w < n; ++w) {
        EXPECT_EQ(admitted(*burst_core, w), admitted(*one_by_one, w)) << n << " " << count << " " << w;
        EXPECT_EQ(burst_core->worker(w).queue.pending(), one_by_one->worker(w).queue.pending());
      }
    }
  }
}

// A refusal inside a burst keeps the tasks placed before it and drops that task and every later one once.
TEST(SubmitJob, ARefusalInsideABurstDropsTheRest) {
  auto core = ExecutorCore::create_without_threads(1);
  Counts counts;
  for (std::uint64_t i = 0; i + 2 < AdmissionQueue::kCapacity; ++i) ASSERT_TRUE(core->submit_job(counting_task(counts)));
  std::vector<Task> burst;
  for (std::uint64_t i = 0; i < 5; ++i) burst.push_back(counting_task(counts, i));
  auto refused = core->submit_jobs(burst.data(), burst.size());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic(), "ResourceExhausted(\"worker 0 scheduler admission queue is full\")");
  EXPECT_EQ(admitted(*core, 0), AdmissionQueue::kCapacity);
  EXPECT_EQ(core->queued(), AdmissionQueue::kCapacity);
  EXPECT_EQ(counts.drops.load(), 3u);
  EXPECT_EQ(counts.runs.load(), 0u);
}

TEST(SubmitJob, AfterShutdownEveryTaskIsDroppedOnce) {
  auto core = ExecutorCore::create_without_threads(4);
  Counts counts;
  core->shutdown();
  core->shutdown();  // a second call does nothing
  auto r = core->submit_job(counting_task(counts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().diagnostic(), "ShuttingDown");
  EXPECT_EQ(counts.drops.load(), 1u);
  EXPECT_EQ(counts.runs.load(), 0u);
  EXPECT_EQ(core->queued(), 0u);
  EXPECT_EQ(core->worker(1).queue.pending(), 0);
}

TEST(SubmitJob, ClaimsTheLowestParkedWorkerOfTheIdleSet) {
  auto core = ExecutorCore::create_without_threads(70);
  Counts counts;
  core->set_idle_bit_for_testing(5);
  core->set_idle_bit_for_testing(2);
  core->set_idle_bit_for_testing(66);
  ASSERT_TRUE(core->submit_job(counting_task(counts)));
  EXPECT_FALSE(core->idle_bit(2));
  EXPECT_TRUE(core->idle_bit(5));
  ASSERT_TRUE(core->submit_job(counting_task(counts)));
  EXPECT_FALSE(core->idle_bit(5));
  ASSERT_TRUE(core->submit_job(counting_task(counts)));
  EXPECT_FALSE(core->idle_bit(66));  // the scan reaches the second word
}

TEST(SubmitJob, WakeWorkerAddressesOneOrTwo) {
  auto one = ExecutorCore::create_without_threads(1);
  EXPECT_EQ(one->wake_worker(0, 5), 1u);
  auto four = ExecutorCore::create_without_threads(4);
  EXPECT_EQ(four->wake_worker(3, 2), 2u);
  try {
    four->wake_worker(4, 1);
    FAIL() << "an index outside the table must fail";
  } catch (const orlix::InvariantFailure& f) {
    EXPECT_EQ(f.message(), "index out of bounds: the len is 4 but the index is 4");
  }
}

TEST(SubmitJob, DestroyingACoreReleasesEveryHeldTask) {
  Counts counts;
  {
    auto core = ExecutorCore::create_without_threads(3);
    AsWorker me(1);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(core->submit_job(counting_task(counts)));
    core->worker(2).queue.deque(1).push(counting_task(counts));
  }
  EXPECT_EQ(counts.drops.load(), 11u);
  EXPECT_EQ(counts.runs.load(), 0u);
}

TEST(ExecutorConfig, DefaultsFromTheProcessorCount) {
  struct Case {
    std::uint64_t processors, workers, secondary;
  };
  for (Case c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{6, 6, 1}, Case{8, 8, 2}, Case{17, 17, 4}}) {
    ExecutorConfig config = ExecutorConfig::for_processor_count(c.processors);
    EXPECT_EQ(config.worker_count, c.workers);
    EXPECT_EQ(config.secondary_thread_count, c.secondary);
    EXPECT_EQ(config.thread_name_prefix, "palvar-worker");
  }
}

}  // namespace
}  // namespace palvar
