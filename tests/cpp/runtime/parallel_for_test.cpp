// The generic parallel-for on private executors of 1, 3, 8, 16 and 64 workers.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/palvar/parallel_for.hpp"
#include "test_support.hpp"

namespace palvar {
namespace {

using testing::eventually;

Executor make_executor(std::uint64_t workers) {
  auto e = Executor::with_worker_count(workers, 1);
  if (!e) throw std::runtime_error("executor start failed");
  return std::move(e).value();
}

struct ChunkLog {
  explicit ChunkLog(std::uint64_t n) : hits(n), thread(n), depth(n) {}
  std::vector<std::atomic<int>> hits;
  std::vector<std::thread::id> thread;
  std::vector<std::uint64_t> depth;
  void record(std::uint64_t i) {
    hits[i].fetch_add(1);
    thread[i] = std::this_thread::get_id();
    depth[i] = IndexedRegion::inside() ? IndexedRegion::state().depth : 0;
  }
};

TEST(ParallelFor, EveryChunkOnceWithPartZeroOnTheCaller) {
  for (std::uint64_t workers : {1u, 3u, 8u, 16u, 64u}) {
    Executor e = make_executor(workers);
    for (std::uint64_t chunks : {1u, 2u, 5u, 10u, 65u, 200u}) {
      ChunkLog log(chunks);
      auto r = try_for_each_index_on(e.core(), chunks, [&](std::uint64_t i) { log.record(i); });
      ASSERT_TRUE(r) << r.error().diagnostic();
      std::uint64_t parts = part_count(workers, chunks);
      std::uint64_t end0 = split_chunk_range(chunks, parts, 0).end;
      for (std::uint64_t i = 0; i < chunks; ++i) {
        ASSERT_EQ(log.hits[i].load(), 1) << workers << " workers, chunk " << i;
        if (i < end0 || e.core().on_one_processor()) {  // a run confined to one processor: every part here
          EXPECT_EQ(log.thread[i], std::this_thread::get_id());
          EXPECT_EQ(log.depth[i], 1u);  // part 0 runs inside a region
        } else {
          EXPECT_NE(log.thread[i], std::this_thread::get_id());
          EXPECT_EQ(log.depth[i], 0u);
        }
      }
      EXPECT_FALSE(IndexedRegion::inside());
    }
  }
}

TEST(ParallelFor, RangeFormCoversTheItemsOnce) {
  Executor e = make_executor(3);
  const std::uint64_t total = 40'000;
  std::vector<std::atomic<int>> items(total);
  std::atomic<int> calls{0};
  auto r = try_for_each_range_on(e.core(), ChunkedRange{4096, total}, [&](std::uint64_t s, std::uint64_t end) {
    calls.fetch_add(1);
    for (std::uint64_t j = s; j < end; ++j) items[j].fetch_add(1);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(calls.load(), 10);
  for (auto& it : items) ASSERT_EQ(it.load(), 1);
}

// A core without threads and a helper thread that plays the workers: it takes each submitted part out of the
// admission rings, records its chunk range and runs it. This shows exactly which parts were made.
struct PartRecorder {
  std::shared_ptr<ExecutorCore> core;
  std::mutex m;
  std::vector<PartRange> parts;
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit PartRecorder(std::uint64_t workers) : core(ExecutorCore::create_without_threads(workers)) {
    thread = std::thread([this] {
      while (!stop.load()) {
        for (std::uint64_t w = 0; w < core->worker_count(); ++w) {
          if (auto entry = core->worker(w).queue.admission().pop()) {
            auto p = entry->task.payload_as<ChunkJobPayload>();
            {
              std::lock_guard<std::mutex> g(m);
              parts.push_back({p.first, p.end});
            }
            entry->task.run(&entry->task, w);
          }
        }
      }
    });
  }
  ~PartRecorder() {
    stop = true;
    thread.join();
  }
};

TEST(ParallelFor, PartsOfTheWorkedExamples) {
  struct Case {
    std::uint64_t workers, chunks, caller_end;
    std::vector<PartRange> submitted;
  };
  const std::vector<Case> cases = {
      {3, 10, 3, {{3, 6}, {6, 8}, {8, 10}}},  // 40,000 elements in 4,096-chunks on 3 workers
      {1, 5, 3, {{3, 5}}},
      {8, 4, 1, {{1, 2}, {2, 3}, {3, 4}}},  // 16,384 elements on 8 workers: four parts of one chunk
      {4, 10, 2, {{2, 4}, {4, 6}, {6, 8}, {8, 10}}},
      {16, 64, 4, {}},
  };
  for (const Case& c : cases) {
    PartRecorder rec(c.workers);
    std::vector<std::thread::id> by(c.chunks);
    auto r = try_for_each_index_on(*rec.core, c.chunks, [&](std::uint64_t i) { by[i] = std::this_thread::get_id(); });
    ASSERT_TRUE(r);
    std::uint64_t caller_end = 0;
    while (caller_end < c.chunks && by[caller_end] == std::this_thread::get_id()) ++caller_end;
    EXPECT_EQ(caller_end, c.caller_end);
    std::lock_guard<std::mutex> g(rec.m);
    std::sort(rec.parts.begin(), rec.parts.end(), [](auto a, auto b) { return a.start < b.start; });
    if (!c.submitted.empty()) {
      EXPECT_EQ(rec.parts, c.submitted);
    }
    EXPECT_EQ(rec.parts.size(), part_count(c.workers, c.chunks) - 1);
  }
}

TEST(ParallelFor, NestedCallsRunInlineOnTheCallingThread) {
  Executor e = make_executor(4);
  const std::uint64_t outer = 12, inner = 7;
  std::vector<std::atomic<int>> hits(outer * inner);
  std::atomic<int> wrong_thread{0};
  auto r = try_for_each_index_on(e.core(), outer, [&](std::uint64_t i) {
    std::thread::id me = std::this_thread::get_id();
    auto nested = try_for_each_index_on(e.core(), inner, [&](std::uint64_t j) {
      if (std::this_thread::get_id() != me) wrong_thread.fetch_add(1);
      hits[i * inner + j].fetch_add(1);
    });
    if (!nested) throw std::runtime_error("nested call failed");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(wrong_thread.load(), 0);
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(ParallelFor, ACallOnAWorkerRunsInlineInOrder) {
  Executor e = make_executor(3);
  std::vector<std::uint64_t> order;
  std::atomic<bool> done{false};
  std::uint64_t completed_before = 0;
  std::function<void()> body = [&] {
    completed_before = e.core().completed();
    auto r = try_for_each_index_on(e.core(), 50, [&](std::uint64_t i) { order.push_back(i); });
    if (r) done = true;
  };
  testing::Counts counts;
  ASSERT_TRUE(e.core().submit_job(testing::fn_task(body, counts)));
  ASSERT_TRUE(eventually([&] { return counts.runs.load() == 1; }));
  ASSERT_TRUE(done.load());
  std::vector<std::uint64_t> expected(50);
  for (std::uint64_t i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(eventually([&] { return e.core().completed() == 1; }));  // nothing else was submitted
}

TEST(ParallelFor, AFailingChunkFailsTheCallOnlyAfterEveryPart) {
  // Failing chunk in a submitted part (index 9 of part [8, 12) on 3 workers, 16 chunks) and in part 0.
  for (std::uint64_t failing : {9u, 1u}) {
    Executor e = make_executor(3);
    const std::uint64_t chunks = 16;  // parts [0,4) [4,8) [8,12) [12,16)
    std::vector<std::atomic<int>> ran(chunks);
    auto r = try_for_each_index_on(e.core(), chunks, [&](std::uint64_t i) {
      if (i == failing) throw std::runtime_error("chunk failed");
      if (i != 0 && i != 4 && i != 8 && i != 12)
        testing::busy_work(20000);
      ran[i].fetch_add(1);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().diagnostic(), "SpawnFailed(Panicked)");
    EXPECT_EQ(r.error().diagnostic_with_cause(), "SpawnFailed(Panicked): chunk failed");
    std::uint64_t part_start = failing / 4 * 4;
    for (std::uint64_t i = 0; i < chunks; ++i) {
      bool skipped = i >= failing && i < part_start + 4;  // the failing chunk and the rest of its part
      EXPECT_EQ(ran[i].load(), skipped ? 0 : 1) << "failing " << failing << ", chunk " << i;
    }
    EXPECT_FALSE(IndexedRegion::inside());
  }
}

TEST(ParallelFor, AFailureOnTheInlinePathIsReportedAsPanicked) {
  Executor e = make_executor(2);
  IndexedRegionState saved = IndexedRegion::enter();
  std::vector<std::uint64_t> ran;
  auto r = try_for_each_index_on(e.core(), 5, [&](std::uint64_t i) {
    if (i == 2) throw std::runtime_error("x");
    ran.push_back(i);
  });
  IndexedRegion::restore(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().diagnostic(), "SpawnFailed(Panicked)");
  EXPECT_EQ(r.error().cause(), "x");
  EXPECT_EQ(ran, (std::vector<std::uint64_t>{0, 1}));
}

TEST(ParallelFor, AShutDownExecutorFailsBeforeAnyChunk) {
  Executor e = make_executor(2);
  e.core().shutdown();
  int ran = 0;
  auto r = try_for_each_index_on(e.core(), 10, [&](std::uint64_t) { ++ran; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().diagnostic(), "ShuttingDown");
  // Also on the inline path (inside a region).
  IndexedRegionState saved = IndexedRegion::enter();
  auto inline_r = try_for_each_index_on(e.core(), 10, [&](std::uint64_t) { ++ran; });
  IndexedRegion::restore(saved);
  ASSERT_FALSE(inline_r);
  EXPECT_EQ(ran, 0);
  // No chunks: nothing to refuse.
  EXPECT_TRUE(try_for_each_index_on(e.core(), 0, [&](std::uint64_t) { ++ran; }));
}

TEST(ParallelFor, ARefusedSubmissionSkipsPartZeroAndJoinsTheRest) {
  auto core = ExecutorCore::create_without_threads(1);
  testing::Counts counts;
  for (std::uint64_t i = 0; i < AdmissionQueue::kCapacity; ++i) ASSERT_TRUE(core->submit_job(testing::counting_task(counts)));
  int ran = 0;
  auto r = try_for_each_index_on(*core, 5, [&](std::uint64_t) { ++ran; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().diagnostic(), "ResourceExhausted(\"worker 0 scheduler admission queue is full\")");
  EXPECT_EQ(ran, 0);
}

// With every ring full the first part is refused and the parts after it are never handed out: their latch
// counts and references must come back, or the join would wait for ever (and the latch would leak).
TEST(ParallelFor, ARefusalGivesBackThePartsNeverHandedOut) {
  auto core = ExecutorCore::create_without_threads(2);
  testing::Counts counts;
  for (std::uint64_t i = 0; i < 2 * AdmissionQueue::kCapacity + 2; ++i) (void)core->submit_job(testing::counting_task(counts));
  int ran = 0;
  auto r = try_for_each_index_on(*core, 9, [&](std::uint64_t) { ++ran; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ExecutorError::Kind::ResourceExhausted);
  EXPECT_EQ(ran, 0);
}

// --- helped calls ----------------------------------------------------------------------------------------------

// Work taken from a shared counter, as the helped form expects: every item once, whoever runs it.
struct SharedItems {
  explicit SharedItems(std::uint64_t n) : hits(n), by(n) {}
  std::atomic<std::uint64_t> next{0};
  std::vector<std::atomic<int>> hits;
  std::vector<std::thread::id> by;
  std::atomic<int> bodies{0};
  std::atomic<int> caller_bodies_in_region{0};
  std::thread::id caller = std::this_thread::get_id();
  void body(int work) {
    bodies.fetch_add(1);
    if (std::this_thread::get_id() == caller && IndexedRegion::inside()) caller_bodies_in_region.fetch_add(1);
    for (std::uint64_t i = next.fetch_add(1); i < hits.size(); i = next.fetch_add(1)) {
      testing::busy_work(work);
      hits[i].fetch_add(1);
      by[i] = std::this_thread::get_id();
    }
  }
};

TEST(HelpedCall, EveryItemOnceWithTheCallerInARegionAndHelpersJoining) {
  for (std::uint64_t workers : {1u, 3u, 8u}) {
    Executor e = make_executor(workers);
    for (std::uint64_t helpers : {std::uint64_t{0}, std::uint64_t{1}, workers, 4 * workers}) {
      SharedItems items(400);
      auto r = try_run_helped_on(e.core(), helpers, [&] { items.body(2000); });
      ASSERT_TRUE(r) << r.error().diagnostic();
      for (std::uint64_t i = 0; i < items.hits.size(); ++i) ASSERT_EQ(items.hits[i].load(), 1) << i;
      EXPECT_EQ(items.caller_bodies_in_region.load(), 1);
      // At most one body per helper (never more helpers than workers) besides the caller's.
      EXPECT_LE(items.bodies.load(), 1 + static_cast<int>(std::min(helpers, workers)));
      EXPECT_FALSE(IndexedRegion::inside());
    }
  }
  // With helpers on a busy executor some items go to workers: the helpers do join.
  Executor e = make_executor(3);
  bool joined = false;
  for (int round = 0; round < 50 && !joined; ++round) {
    SharedItems items(64);
    ASSERT_TRUE(try_run_helped_on(e.core(), 3, [&] { items.body(200000); }));
    for (auto id : items.by) joined = joined || id != std::this_thread::get_id();
  }
  EXPECT_EQ(joined, !e.core().on_one_processor());  // confined to one processor, no helper is handed out
}

// Helpers hand out helpers: with the caller holding the call open, every one of them enters in the end.
TEST(HelpedCall, EveryHelperEntersWhileTheCallIsOpen) {
  for (std::uint64_t workers : {1u, 2u, 5u, 8u}) {
    Executor e = make_executor(workers);
    for (std::uint64_t helpers = 1; helpers <= workers; ++helpers) {
      // Confined to one processor, no helper is handed out: the caller alone enters.
      const std::uint64_t entering = e.core().on_one_processor() ? 1 : helpers + 1;
      // One root (a tree), a few, or every helper handed out by the caller.
      for (std::uint64_t direct : {std::uint64_t{1}, std::uint64_t{3}, helpers}) {
        std::atomic<std::uint64_t> entered{0};
        auto r = try_run_helped_on(
            e.core(), helpers,
            [&] {
              entered.fetch_add(1);
              if (!on_worker_thread()) {
                ASSERT_TRUE(eventually([&] { return entered.load() == entering; }));
              }
            },
            direct);
        ASSERT_TRUE(r);
        EXPECT_EQ(entered.load(), entering) << workers << " workers, " << helpers << " helpers, " << direct;
      }
    }
  }
}

// No worker ever starts (a core without threads): the call still ends, the caller having done all the work,
// and the helpers' tasks, run afterwards, find the call closed and never touch its (gone) frame.
TEST(HelpedCall, HelpersThatNeverStartAreNotWaitedFor) {
  auto core = ExecutorCore::create_without_threads(4);
  std::atomic<int> late_bodies{0};
  for (int round = 0; round < 3; ++round) {
    SharedItems items(10);
    auto r = try_run_helped_on(*core, 4, [&] {
      late_bodies.fetch_add(1);
      items.body(10);
    });
    ASSERT_TRUE(r);
    for (auto& h : items.hits) ASSERT_EQ(h.load(), 1);
    EXPECT_EQ(items.bodies.load(), 1);
  }
  // Every helper handed out by the caller: four tasks.
  {
    SharedItems items(10);
    ASSERT_TRUE(try_run_helped_on(*core, 4, [&] { late_bodies.fetch_add(1); items.body(10); }, 4));
    for (auto& h : items.hits) ASSERT_EQ(h.load(), 1);
  }
  late_bodies = 0;
  int ran = 0;
  for (std::uint64_t w = 0; w < core->worker_count(); ++w) {
    while (auto entry = core->worker(w).queue.admission().pop()) {
      EXPECT_TRUE(entry->task.run(&entry->task, w));
      ++ran;
    }
  }
  // One task per call for the three tree calls (a helper that never entered hands out none), four for the last.
  EXPECT_EQ(ran, 3 + 4);
  EXPECT_EQ(late_bodies.load(), 0);
}

// Helpers left queued when the core is destroyed are dropped: each gives back its reference (a leak or a
// double release shows under the sanitizers).
TEST(HelpedCall, QueuedHelpersAreDroppedWithTheCore) {
  auto core = ExecutorCore::create_without_threads(2);
  SharedItems items(5);
  ASSERT_TRUE(try_run_helped_on(*core, 2, [&] { items.body(1); }));
  core.reset();
  for (auto& h : items.hits) EXPECT_EQ(h.load(), 1);
}

TEST(HelpedCall, FailuresShutDownRefusalAndNesting) {
  {
    // A failing body (the caller's or a helper's) fails the call once the helpers that entered have ended.
    Executor e = make_executor(3);
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> entered{0}, ended{0};
      auto r = try_run_helped_on(e.core(), 3, [&] {
        const int me = entered.fetch_add(1);
        testing::busy_work(20000);
        ended.fetch_add(1);
        if (me == 0 || me == 1) throw std::runtime_error("body failed " + std::to_string(me));
      });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().diagnostic(), "SpawnFailed(Panicked)");
      EXPECT_TRUE(r.error().cause() == "body failed 0" || r.error().cause() == "body failed 1") << r.error().cause();
      EXPECT_EQ(ended.load(), entered.load());
      EXPECT_FALSE(IndexedRegion::inside());
    }
  }
  {
    Executor e = make_executor(2);
    e.core().shutdown();
    int ran = 0;
    auto r = try_run_helped_on(e.core(), 2, [&] { ++ran; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().diagnostic(), "ShuttingDown");
    IndexedRegionState saved = IndexedRegion::enter();
    EXPECT_FALSE(try_run_helped_on(e.core(), 2, [&] { ++ran; }));
    IndexedRegion::restore(saved);
    EXPECT_EQ(ran, 0);
  }
  {
    auto core = ExecutorCore::create_without_threads(1);
    testing::Counts counts;
    for (std::uint64_t i = 0; i < AdmissionQueue::kCapacity; ++i) ASSERT_TRUE(core->submit_job(testing::counting_task(counts)));
    int ran = 0;
    auto r = try_run_helped_on(*core, 1, [&] { ++ran; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().diagnostic(), "ResourceExhausted(\"worker 0 scheduler admission queue is full\")");
    EXPECT_EQ(ran, 0);
  }
  {
    // Nested (inside a region, or on a worker): the body once, inline; a failure is reported as panicked.
    Executor e = make_executor(2);
    std::vector<std::thread::id> ran;
    IndexedRegionState saved = IndexedRegion::enter();
    EXPECT_TRUE(try_run_helped_on(e.core(), 2, [&] { ran.push_back(std::this_thread::get_id()); }));
    auto failed = try_run_helped_on(e.core(), 2, [&] { throw std::runtime_error("x"); });
    IndexedRegion::restore(saved);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().diagnostic(), "SpawnFailed(Panicked)");
    EXPECT_EQ(failed.error().cause(), "x");
    EXPECT_EQ(ran, (std::vector<std::thread::id>{std::this_thread::get_id()}));
  }
}

// --- executors on one processor --------------------------------------------------------------------------------

// Runs `fn` on a thread confined to one processor (the last this thread may use), where an executor built there
// has every worker on that processor too; false when the system refuses the confinement.
bool on_one_processor(const std::function<void()>& fn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) last = c;
  if (last < 0) return false;
  bool confined = false;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    confined = true;
    fn();
  });
  t.join();
  return confined;
}

// Holds every worker of `e` in a task until `release`, so that nothing handed to a worker could start; the
// hold ends by itself after the hang guard's limit, so a call that waits for a worker fails instead of hanging.
// It returns once every hold runs: the counters are summed one worker at a time, so a hold that starts while they
// are read may be counted neither queued nor running.
struct HeldWorkers {
  explicit HeldWorkers(Executor& e) : core(e.core()) {
    hold = [this] {
      held.fetch_add(1);
      (void)eventually([this] { return released.load(); });
    };
    for (std::uint64_t w = 0; w < core.worker_count(); ++w) {
      if (!core.submit_job(testing::fn_task(hold, counts))) ADD_FAILURE() << "hold not submitted";
    }
    if (!eventually([this] { return held.load() == core.worker_count(); })) ADD_FAILURE() << "holds not running";
  }
  ~HeldWorkers() { release(); }
  void release() {
    released = true;
    (void)eventually([this] { return counts.runs.load() == core.worker_count(); });
  }
  ExecutorCore& core;
  std::atomic<std::uint64_t> held{0};
  std::atomic<bool> released{false};
  std::function<void()> hold;
  testing::Counts counts;
};

// A worker woken for a part could only run once the calling thread left the one processor: the calling thread
// runs every part itself (inside a region, each chunk once, every output written) and hands no task out, also
// while the workers are busy.
TEST(OneProcessor, TheCallerRunsEveryPartAndHandsNothingOut) {
  const bool confined = on_one_processor([] {
    for (std::uint64_t workers : {1u, 3u, 8u}) {
      Executor e = make_executor(workers);
      EXPECT_TRUE(e.core().on_one_processor());
      for (bool held : {false, true}) {
        std::optional<HeldWorkers> hold;
        if (held) hold.emplace(e);
        const std::uint64_t tasks_before = held ? workers : 0;
        for (std::uint64_t chunks : {1u, 2u, 5u, 10u, 65u, 200u}) {
          ChunkLog log(chunks);
          std::vector<double> out(chunks, -1.0);
          auto r = try_for_each_index_on(e.core(), chunks, [&](std::uint64_t i) {
            log.record(i);
            out[i] = 0.5 * static_cast<double>(i) + 1.0;
          });
          ASSERT_TRUE(r) << r.error().diagnostic();
          for (std::uint64_t i = 0; i < chunks; ++i) {
            ASSERT_EQ(log.hits[i].load(), 1) << workers << " workers, chunk " << i;
            EXPECT_EQ(log.thread[i], std::this_thread::get_id());
            EXPECT_EQ(log.depth[i], 1u);
            EXPECT_EQ(out[i], 0.5 * static_cast<double>(i) + 1.0);
          }
          EXPECT_FALSE(IndexedRegion::inside());
          // The range form, and the helped form with every helper asked for.
          const std::uint64_t total = chunks * 37;
          std::vector<std::atomic<int>> items(total);
          ASSERT_TRUE(try_for_each_range_on(e.core(), ChunkedRange{37, total}, [&](std::uint64_t s, std::uint64_t end) {
            for (std::uint64_t j = s; j < end; ++j) items[j].fetch_add(1);
          }));
          for (auto& it : items) ASSERT_EQ(it.load(), 1);
          SharedItems shared(chunks);
          ASSERT_TRUE(try_run_helped_on(e.core(), workers, [&] { shared.body(10); }, workers));
          for (auto& h : shared.hits) ASSERT_EQ(h.load(), 1);
          EXPECT_EQ(shared.bodies.load(), 1);
          EXPECT_EQ(shared.caller_bodies_in_region.load(), 1);
          EXPECT_EQ(e.core().completed() + e.core().running() + e.core().queued(), tasks_before);
        }
      }
    }
  });
  if (!confined) GTEST_SKIP() << "this system does not confine a thread to one processor";
}

// The failure rules of a call whose parts all run on the calling thread: a failing chunk ends its own part, the
// other parts run to their end, and the call fails with SpawnFailed(Panicked); a shut-down executor fails the
// call before any chunk runs.
TEST(OneProcessor, FailuresAsOnTheWorkers) {
  const bool confined = on_one_processor([] {
    for (std::uint64_t failing : {9u, 1u}) {
      Executor e = make_executor(3);
      const std::uint64_t chunks = 16;  // parts [0,4) [4,8) [8,12) [12,16)
      std::vector<int> ran(chunks);
      auto r = try_for_each_index_on(e.core(), chunks, [&](std::uint64_t i) {
        if (i == failing) throw std::runtime_error("chunk failed");
        ++ran[i];
      });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().diagnostic(), "SpawnFailed(Panicked)");
      EXPECT_EQ(r.error().cause(), "chunk failed");
      const std::uint64_t part_start = failing / 4 * 4;
      for (std::uint64_t i = 0; i < chunks; ++i) {
        const bool skipped = i >= failing && i < part_start + 4;
        EXPECT_EQ(ran[i], skipped ? 0 : 1) << "failing " << failing << ", chunk " << i;
      }
      EXPECT_FALSE(IndexedRegion::inside());
      auto helped = try_run_helped_on(e.core(), 3, [&] { throw std::runtime_error("body failed"); });
      ASSERT_FALSE(helped);
      EXPECT_EQ(helped.error().diagnostic(), "SpawnFailed(Panicked)");
      EXPECT_EQ(helped.error().cause(), "body failed");
      EXPECT_FALSE(IndexedRegion::inside());
    }
    Executor stopped = make_executor(2);
    stopped.core().shutdown();
    int ran = 0;
    for (const auto& refused : {try_for_each_index_on(stopped.core(), 10, [&](std::uint64_t) { ++ran; }),
                                try_run_helped_on(stopped.core(), 2, [&] { ++ran; })}) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().diagnostic(), "ShuttingDown");
    }
    EXPECT_EQ(ran, 0);
  });
  if (!confined) GTEST_SKIP() << "this system does not confine a thread to one processor";
}

// An executor started on a thread that may use several processors keeps handing parts to its workers, and one
// without threads knows of no processor at all.
TEST(OneProcessor, OnlyAnExecutorStartedOnOneProcessor) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  Executor e = make_executor(2);
  EXPECT_EQ(e.core().on_one_processor(), CPU_COUNT(&allowed) == 1);
  EXPECT_FALSE(ExecutorCore::create_without_threads(1)->on_one_processor());
}

}  // namespace
}  // namespace palvar
