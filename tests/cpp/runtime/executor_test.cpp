// Executors with running workers: start-up, stealing, parking, helping joins, shutdown, and the exactly-once
// stress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "runtime/palvar/executor.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "test_support.hpp"

namespace palvar {
namespace {

using testing::Counts;
using testing::counting_task;
using testing::eventually;
using testing::eventually_within_cpu_time;
using testing::fn_task;

Executor make_executor(std::uint64_t workers) {
  auto e = Executor::with_worker_count(workers, 1);
  if (!e) throw std::runtime_error("executor start failed: " + e.error().diagnostic());
  return std::move(e).value();
}

TEST(Executor, ZeroWorkersStartsOneAndEveryHandleIsSetOnReturn) {
  Executor e = make_executor(0);
  EXPECT_EQ(e.core().worker_count(), 1u);
  Executor three = make_executor(3);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(three.core().worker(i).handle_set.load());
}

// Three tasks that each wait for the other two need three distinct workers; they also report the names.
TEST(Executor, WorkersAreNamedAndStealFromEachOther) {
  Executor e = make_executor(3);
  std::atomic<int> arrived{0};
  std::mutex m;
  std::set<std::string> names;
  std::atomic<bool> timed_out{false};
  std::function<void()> body = [&] {
    arrived.fetch_add(1);
    if (!eventually([&] { return arrived.load() >= 3; })) timed_out = true;
    std::lock_guard<std::mutex> g(m);
    names.insert(orlix::platform::current_thread_name());
  };
  Counts counts;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(e.core().submit_job(fn_task(body, counts)));
  ASSERT_TRUE(eventually([&] { return counts.runs.load() == 3; }));
  EXPECT_FALSE(timed_out.load());
  EXPECT_EQ(names, (std::set<std::string>{"palvar-worker-0", "palvar-worker-1", "palvar-worker-2"}));
  EXPECT_TRUE(eventually([&] { return e.core().completed() == 3 && e.core().running() == 0; }));
}

TEST(Executor, ThreadNamesFollowTheConfiguredPrefix) {
  ExecutorConfig config = ExecutorConfig::for_processor_count(1);
  config.thread_name_prefix = "mesh-runtime";
  auto built = Executor::build(config);
  ASSERT_TRUE(built);
  Executor e = std::move(built).value();
  std::string name;
  std::function<void()> body = [&] { name = orlix::platform::current_thread_name(); };
  Counts counts;
  ASSERT_TRUE(e.core().submit_job(fn_task(body, counts)));
  ASSERT_TRUE(eventually([&] { return counts.runs.load() == 1; }));
  EXPECT_EQ(name, "mesh-runtime-0");
  EXPECT_EQ(e.config().thread_name_prefix, "mesh-runtime");
}

TEST(Executor, FailedRunsAreCountedAndTheWorkerStaysInService) {
  Executor e = make_executor(1);
  auto fails = [](Task*, std::size_t) { return false; };
  auto throws = [](Task*, std::size_t) -> bool { throw std::runtime_error("escaped"); };
  ASSERT_TRUE(e.core().submit_job(Task::make(0, +fails, &task_drop_nothing)));
  ASSERT_TRUE(e.core().submit_job(Task::make(0, +throws, &task_drop_nothing)));
  Counts counts;
  ASSERT_TRUE(e.core().submit_job(counting_task(counts)));
  // Tasks submitted to one worker need not run in submission order, so wait for all three.
  ASSERT_TRUE(eventually([&] { return counts.runs.load() == 1 && e.core().failed() == 2u; }));
  EXPECT_EQ(e.core().failed(), 2u);
  EXPECT_EQ(counts.drops.load(), 0u);
}

TEST(Executor, IdleWorkersPark) {
  Executor e = make_executor(4);
  Counts counts;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(e.core().submit_job(counting_task(counts)));
  ASSERT_TRUE(eventually([&] { return counts.runs.load() == 100; }));
  // After the last task every worker spins its idle rounds, each giving the processor away, then sets its idle
  // bit and sleeps on its parker. On a busy machine each round lasts as long as the others' time slices (here
  // 30 s for all with 16 busy processes on 8 processors, 105 s with 40), so the guard counts the processor time
  // the process spends (14 ms when quiet, 1.6 s and 4.4 s there), not the wait; workers that never park fail it.
  EXPECT_TRUE(eventually_within_cpu_time([&] { return e.core().parked_workers() == 4; }, 60.0));
  EXPECT_EQ(e.core().queued(), 0u);
  // A parked pool still takes new work.
  ASSERT_TRUE(e.core().submit_job(counting_task(counts)));
  EXPECT_TRUE(eventually([&] { return counts.runs.load() == 101; }));
}

TEST(Executor, ShutdownRunsEveryQueuedTaskFirst) {
  for (int round = 0; round < 5; ++round) {
    Counts counts;
    std::atomic<std::uint64_t> sum{0};
    std::function<void()> slow = [&] {
      for (int i = 0; i < 2000; ++i) sum.fetch_add(1, std::memory_order_relaxed);
    };
    {
      Executor e = make_executor(2);
      for (int i = 0; i < 500; ++i) {
        submit_counter() = static_cast<std::uint64_t>(i);
        ASSERT_TRUE(e.core().submit_job(fn_task(slow, counts)));
      }
      e.core().shutdown();
      EXPECT_EQ(counts.runs.load(), 500u);
      EXPECT_EQ(e.core().queued(), 0u);
      auto late = e.core().submit_job(counting_task(counts));
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().diagnostic(), "ShuttingDown");
      e.core().shutdown();  // again: nothing to do
    }
    EXPECT_EQ(counts.drops.load(), 1u);
    EXPECT_EQ(sum.load(), 500u * 2000u);
  }
}

TEST(Executor, DroppingTheHandleStopsAndJoins) {
  std::weak_ptr<ExecutorCore> weak;
  {
    Executor e = make_executor(3);
    weak = e.core_ptr();
    EXPECT_FALSE(e.stopped());
  }
  // Every worker exited and released its reference with the handle's.
  EXPECT_TRUE(weak.expired());
}

// A task running on a worker submits parts and joins them there: the join helps run queued tasks instead of
// blocking the worker.
TEST(Executor, AJoinOnAWorkerHelps) {
  Executor e = make_executor(1);  // the only worker must run its own sub-tasks while it waits
  ExecutorCore& core = e.core();
  std::atomic<int> sub_runs{0};
  std::atomic<bool> joined{false};
  std::function<void()> sub = [&] { sub_runs.fetch_add(1); };
  Counts sub_counts;
  std::function<void()> outer = [&] {
    LatchRef latch = LatchRef::create();
    struct P {
      CountLatch* latch;
      std::function<void()>* fn;
    };
    for (int i = 0; i < 20; ++i) {
      latch->add_pending(1);
      Task t = Task::make(
          P{latch.share(), &sub},
          [](Task* task, std::size_t) {
            auto p = task->payload_as<P>();
            (*p.fn)();
            LatchGuard(p.latch).drop();
            return true;
          },
          [](Task* task) { LatchGuard g(task->payload_as<P>().latch); });
      if (!core.submit_job(t)) return;
    }
    core.join_latch(*latch.get());
    joined = true;
  };
  Counts counts;
  ASSERT_TRUE(core.submit_job(fn_task(outer, counts)));
  ASSERT_TRUE(eventually([&] { return joined.load(); }));
  EXPECT_EQ(sub_runs.load(), 20);
}

TEST(Executor, JoinOnAFinishedLatchRunsNothing) {
  Executor e = make_executor(2);
  LatchRef latch = LatchRef::create();
  e.core().join_latch(*latch.get());
  EXPECT_EQ(e.core().completed(), 0u);
}

// Millions of tiny submissions from several threads, workers stealing from each other: each task runs exactly
// once, nothing is dropped, and the counters balance.
TEST(Executor, StressEveryTaskRunsExactlyOnce) {
  const std::uint64_t per_thread = 500'000 / testing::kStressScale;
  const int submitters = 4;
  const std::uint64_t total = per_thread * submitters;
  std::vector<std::atomic<std::uint8_t>> hits(total);
  struct P {
    std::atomic<std::uint8_t>* hit;
  };
  auto run = [](Task* t, std::size_t) {
    t->payload_as<P>().hit->fetch_add(1, std::memory_order_relaxed);
    return true;
  };
  std::atomic<std::uint64_t> drops{0};
  static std::atomic<std::uint64_t>* drop_counter;
  drop_counter = &drops;
  auto drop = [](Task*) { drop_counter->fetch_add(1); };

  Executor e = make_executor(4);
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> refusals{0};
  for (int s = 0; s < submitters; ++s) {
    threads.emplace_back([&, s] {
      for (std::uint64_t i = 0; i < per_thread; ++i) {
        std::uint64_t index = s * per_thread + i;
        for (;;) {
          auto r = e.core().submit_job(Task::make(P{&hits[index]}, +run, +drop));
          if (r) break;
          // A full ring drops the task (its drop runs); count it and hand in a fresh copy.
          refusals.fetch_add(1);
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return e.core().completed() == total; }));
  e.core().shutdown();
  for (std::uint64_t i = 0; i < total; ++i) ASSERT_EQ(hits[i].load(), 1u) << i;
  EXPECT_EQ(drops.load(), refusals.load());
  EXPECT_EQ(e.core().queued(), 0u);
  EXPECT_EQ(e.core().running(), 0u);
  EXPECT_EQ(e.core().failed(), 0u);
}

// Bursts of 16 tiny tasks handed to three workers, each burst waited for before the next: every worker drains a
// few tasks into its deque and pops them down while the two others, out of work, steal batches from it. This is
// the moment where an owner's pop and a batch steal meet on the last slots of a deque, tens of thousands of
// times per run; each task must still run exactly once.
TEST(Executor, StressBurstsEveryTaskRunsExactlyOnce) {
  const std::uint64_t total = 400'000 / testing::kStressScale;
  const std::uint64_t burst = 16;
  std::vector<std::atomic<std::uint8_t>> hits(total);
  struct P {
    std::atomic<std::uint8_t>* hit;
  };
  auto run = [](Task* t, std::size_t) {
    t->payload_as<P>().hit->fetch_add(1, std::memory_order_relaxed);
    return true;
  };
  auto drop = [](Task*) { ADD_FAILURE() << "a task of a burst was dropped"; };

  Executor e = make_executor(3);
  std::vector<Task> tasks;
  // The run stops after `total` tasks or a few seconds, whichever comes first: on a machine with fewer cores
  // than threads every burst waits for the scheduler, and the interleavings that matter come early anyway.
  // A burst that does not finish within its own limit is a hang.
  const std::uint64_t start = orlix::platform::monotonic_ns();
  std::uint64_t next = 0;
  while (next < total && orlix::platform::monotonic_ns() - start < 3'000'000'000ull) {
    tasks.clear();
    for (std::uint64_t k = 0; k < burst && next < total; ++k) tasks.push_back(Task::make(P{&hits[next++]}, +run, +drop));
    ASSERT_TRUE(e.core().submit_jobs(tasks.data(), tasks.size()));
    const std::uint64_t limit = orlix::platform::monotonic_ns() + 10'000'000'000ull;
    while (e.core().completed() < next) {
      ASSERT_LT(orlix::platform::monotonic_ns(), limit) << "burst ending at task " << next << " never finished";
      orlix::platform::cpu_pause();
    }
  }
  e.core().shutdown();
  for (std::uint64_t i = 0; i < next; ++i) ASSERT_EQ(hits[i].load(), 1u) << i;
  for (std::uint64_t i = next; i < total; ++i) ASSERT_EQ(hits[i].load(), 0u) << i;
  EXPECT_EQ(e.core().completed(), next);
  EXPECT_EQ(e.core().queued(), 0u);
  EXPECT_EQ(e.core().failed(), 0u);
}

}  // namespace
}  // namespace palvar
