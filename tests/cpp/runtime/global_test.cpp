// The global executor, the parallel-for forms on it, the partition engine and the partition drivers. Life
// after shutdown (irreversible for the process) and life before the global executor exists are checked in
// child processes: each such test re-runs this binary for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "runtime/palvar/partition_hook.hpp"
#include "runtime/sorbane/partition.hpp"
#include "test_support.hpp"

namespace palvar {
namespace {

// Every process of this binary sizes its global executor at four workers, whatever the machine.
const bool kFourWorkers = [] {
  set_global_worker_count_for_testing(4);
  return true;
}();

std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const orlix::InvariantFailure& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

// Child-process checks report the first mismatch on stderr and exit with 1; all good exits with 0.
#define CHILD_CHECK(cond)                                                     \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      std::_Exit(1);                                                          \
    }                                                                         \
  } while (0)

class GlobalExecutor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GlobalExecutor, ForEachFormsCoverEveryItemOnce) {
  ASSERT_TRUE(kFourWorkers);
  std::vector<std::atomic<int>> hits(100'000);
  for_each_index_with(ChunkedRange{4096, hits.size()}, [&](std::uint64_t s, std::uint64_t e) {
    for (auto j = s; j < e; ++j) hits[j].fetch_add(1);
  });
  for_each_index_with(hits.size(), [&](std::uint64_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) ASSERT_EQ(h.load(), 2);
  EXPECT_EQ(global_executor_core().worker_count(), 4u);
  EXPECT_EQ(partition_hook(), &run_parts);

  std::vector<double> data(10'001, 0.0);
  std::atomic<int> chunks{0};
  for_each_chunk_mut_with(std::span<double>(data), 1000, [&](std::span<double> c) {
    chunks.fetch_add(1);
    for (double& x : c) x += static_cast<double>(c.size());
  });
  EXPECT_EQ(chunks.load(), 11);
  EXPECT_EQ(data[0], 1000.0);
  EXPECT_EQ(data[10'000], 1.0);  // the last chunk holds one element
  for_each_chunk_mut_enumerated_with(std::span<double>(data), 1000, [&](std::uint64_t i, std::span<double> c) {
    for (double& x : c) x = static_cast<double>(i);
  });
  EXPECT_EQ(data[999], 0.0);
  EXPECT_EQ(data[1000], 1.0);
  EXPECT_EQ(data[10'000], 10.0);
}

TEST_F(GlobalExecutor, FailureMessagesNameTheForm) {
  auto fail_at_3 = [](std::uint64_t i) {
    if (i == 3) throw std::runtime_error("boom");
  };
  // The failure of the part comes after the call's own text.
  EXPECT_EQ(failure_text([&] { for_each_index_with(20, fail_at_3); }),
            "palvar global executor: for_each_index_with: SpawnFailed(Panicked): boom");
  std::vector<double> data(100);
  EXPECT_EQ(failure_text([&] {
              for_each_chunk_mut_with(std::span<double>(data), 10, [](std::span<double> c) {
                if (c.size() == 10) throw std::runtime_error("boom");
              });
            }),
            "palvar global executor: for_each_chunk_mut_with: SpawnFailed(Panicked): boom");
  EXPECT_EQ(failure_text([&] {
              for_each_chunk_mut_enumerated_with(std::span<double>(data), 10, [](std::uint64_t i, std::span<double>) {
                if (i == 7) throw orlix::InvariantFailure("inner");
              });
            }),
            "palvar global executor: for_each_chunk_mut_enumerated_with: SpawnFailed(Panicked): inner");
  // A nested call on a worker fails its chunk, and the outer call carries the whole text on.
  EXPECT_EQ(failure_text([&] {
              for_each_index_with(20, [&](std::uint64_t i) {
                if (i == 15) for_each_index_with(4, fail_at_3);
              });
            }),
            "palvar global executor: for_each_index_with: SpawnFailed(Panicked): "
            "palvar global executor: for_each_index_with: SpawnFailed(Panicked): boom");
  // A failure that carries no text leaves the call's own.
  EXPECT_EQ(failure_text([&] {
              for_each_index_with(20, [](std::uint64_t i) {
                if (i == 17) throw 17;
              });
            }),
            "palvar global executor: for_each_index_with: SpawnFailed(Panicked)");
}

struct PartLog {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::thread::id>> calls;
  std::uint64_t fail_at = ~std::uint64_t{0};
};

void log_part(std::uint64_t i, void* ctx) {
  auto* log = static_cast<PartLog*>(ctx);
  {
    std::lock_guard<std::mutex> g(log->m);
    log->calls.emplace_back(i, std::this_thread::get_id());
  }
  if (i == log->fail_at) throw std::runtime_error("part failed");
}

TEST_F(GlobalExecutor, RunPartsGroupsPartsOverTheWorkers) {
  global_executor();
  PartLog log;
  run_parts(10, &log_part, &log);  // four workers: five groups [0,2) [2,4) [4,6) [6,8) [8,10)
  ASSERT_EQ(log.calls.size(), 10u);
  std::set<std::uint64_t> on_caller, all;
  for (auto [i, t] : log.calls) {
    all.insert(i);
    if (t == std::this_thread::get_id()) on_caller.insert(i);
  }
  EXPECT_EQ(all.size(), 10u);
  // Confined to one processor (a run under taskset), the calling thread runs every group itself.
  if (global_executor_core().on_one_processor()) {
    EXPECT_EQ(on_caller, all);
  } else {
    EXPECT_EQ(on_caller, (std::set<std::uint64_t>{0, 1}));
  }

  PartLog one;
  run_parts(1, &log_part, &one);  // a single group runs on the caller
  ASSERT_EQ(one.calls.size(), 1u);
  EXPECT_EQ(one.calls[0].second, std::this_thread::get_id());

  PartLog failing;
  failing.fail_at = 6;
  EXPECT_EQ(failure_text([&] { run_parts(10, &log_part, &failing); }),
            "Palvar executor failure in Sorbane parallel driver: SpawnFailed(Panicked): part failed");
  EXPECT_EQ(failing.calls.size(), 9u);  // part 7 shares the failing group and is skipped
}

TEST_F(GlobalExecutor, PartitionDriverOnTheHook) {
  global_executor();
  ASSERT_NE(partition_hook(), nullptr);
  std::vector<double> out(10, 0.0);
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::size_t>> seen;
  const std::uint64_t chunk = 4;
  sorbane::sorbane_partition(std::span<double>(out), chunk, [&](std::uint64_t start, std::span<double> part) {
    std::lock_guard<std::mutex> g(m);
    seen.emplace_back(start, part.size());
    for (double& x : part) x = static_cast<double>(start);
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 4}, {4, 4}, {8, 2}}));
  EXPECT_EQ(out, (std::vector<double>{0, 0, 0, 0, 4, 4, 4, 4, 8, 8}));

  // A chunk length of 0 splits as 1; an empty output never calls the body.
  std::atomic<int> calls{0};
  const std::uint64_t zero = 0;
  sorbane::sorbane_partition(std::span<double>(out), zero, [&](std::uint64_t, std::span<double> p) {
    if (p.size() == 1) calls.fetch_add(1);
  });
  EXPECT_EQ(calls.load(), 10);
  sorbane::sorbane_partition(std::span<double>(), chunk, [&](std::uint64_t, std::span<double>) { calls = -1; });
  EXPECT_EQ(calls.load(), 10);

  // Two failing parts: exactly one failure comes back, after every other part has run.
  std::vector<double> big(64, 0.0);
  std::atomic<int> finished{0};
  const std::uint64_t one = 1;
  try {
    sorbane::sorbane_partition(std::span<double>(big), one, [&](std::uint64_t start, std::span<double>) {
      if (start == 5 || start == 40) throw std::runtime_error("part " + std::to_string(start));
      finished.fetch_add(1);
    });
    FAIL() << "the failure of a part must reach the caller";
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    EXPECT_TRUE(what == "part 5" || what == "part 40") << what;
  }
  EXPECT_EQ(finished.load(), 62);
  EXPECT_EQ(sorbane::hardware_threads() >= 1, true);
}

[[noreturn]] void child_queued_tasks_still_run_at_shutdown_and_later_calls_fail() {
        ExecutorCore& core = global_executor_core();
        testing::Counts counts;
        std::atomic<std::uint64_t> spin{0};
        std::function<void()> slow = [&] {
          for (int i = 0; i < 5000; ++i) spin.fetch_add(1, std::memory_order_relaxed);
        };
        for (int i = 0; i < 300; ++i) {
          submit_counter() = static_cast<std::uint64_t>(i);
          CHILD_CHECK(core.submit_job(testing::fn_task(slow, counts)));
        }
        shutdown_global_executor();
        CHILD_CHECK(counts.runs.load() == 300);
        CHILD_CHECK(core.is_shut_down());
        CHILD_CHECK(global_executor().stopped());
        shutdown_global_executor();  // a second call returns normally

        int ran = 0;
        CHILD_CHECK(failure_text([&] { for_each_index_with(8, [&](std::uint64_t) { ++ran; }); }) ==
                    "palvar global executor: for_each_index_with: ShuttingDown");
        std::vector<double> data(16);
        CHILD_CHECK(failure_text([&] {
                      for_each_chunk_mut_with(std::span<double>(data), 4, [&](std::span<double>) { ++ran; });
                    }) == "palvar global executor: for_each_chunk_mut_with: ShuttingDown");
        CHILD_CHECK(failure_text([&] {
                      for_each_chunk_mut_enumerated_with(std::span<double>(data), 4,
                                                         [&](std::uint64_t, std::span<double>) { ++ran; });
                    }) == "palvar global executor: for_each_chunk_mut_enumerated_with: ShuttingDown");
        PartLog log;
        CHILD_CHECK(failure_text([&] { run_parts(4, &log_part, &log); }) ==
                    "Palvar executor failure in Sorbane parallel driver: ShuttingDown");
        const std::uint64_t chunk = 2;
        CHILD_CHECK(failure_text([&] {
                      sorbane::sorbane_partition(std::span<double>(data), chunk,
                                                 [&](std::uint64_t, std::span<double>) { ++ran; });
                    }) == "Palvar executor failure in Sorbane parallel driver: ShuttingDown");
        // Even a worker-thread or in-region caller is refused, and a call with no chunks has nothing to refuse.
        IndexedRegionState saved = IndexedRegion::enter();
        CHILD_CHECK(!failure_text([&] { for_each_index_with(8, [&](std::uint64_t) { ++ran; }); }).empty());
        IndexedRegion::restore(saved);
        for_each_index_with(0, [&](std::uint64_t) { ++ran; });
        CHILD_CHECK(ran == 0);
        CHILD_CHECK(log.calls.empty());
        std::_Exit(0);
      }

[[noreturn]] void child_shutdown_before_any_parallel_call_creates_then_stops() {
        CHILD_CHECK(!global_executor_created());
        CHILD_CHECK(partition_hook() == nullptr);
        shutdown_global_executor();
        CHILD_CHECK(global_executor_created());
        CHILD_CHECK(global_executor_core().is_shut_down());
        CHILD_CHECK(global_executor_core().worker_count() == 4);
        CHILD_CHECK(partition_hook() == &run_parts);  // installed at creation, kept after shutdown
        std::_Exit(0);
      }

[[noreturn]] void child_partition_driver_on_scoped_threads_before_the_executor_exists() {
        CHILD_CHECK(partition_hook() == nullptr);
        std::vector<double> out(10, 0.0);
        std::mutex m;
        std::vector<std::pair<std::uint64_t, std::thread::id>> seen;
        const std::uint64_t chunk = 4;
        sorbane::sorbane_partition(std::span<double>(out), chunk, [&](std::uint64_t start, std::span<double> part) {
          std::lock_guard<std::mutex> g(m);
          seen.emplace_back(start, std::this_thread::get_id());
          for (double& x : part) x = 1.0;
        });
        CHILD_CHECK(seen.size() == 3);
        for (auto [start, t] : seen) CHILD_CHECK((t == std::this_thread::get_id()) == (start == 8));  // caller: last
        for (double x : out) CHILD_CHECK(x == 1.0);

        // One part: the calling thread alone.
        std::thread::id who;
        const std::uint64_t big = 100;
        sorbane::sorbane_partition(std::span<double>(out), big,
                                   [&](std::uint64_t, std::span<double>) { who = std::this_thread::get_id(); });
        CHILD_CHECK(who == std::this_thread::get_id());

        // The caller's own failure wins, and comes only after every thread has ended.
        std::atomic<int> finished{0};
        const std::uint64_t one = 1;
        std::string what;
        try {
          sorbane::sorbane_partition(std::span<double>(out), one, [&](std::uint64_t start, std::span<double>) {
            if (start == 2) throw std::runtime_error("thread part");
            if (start == 9) throw std::runtime_error("caller part");
            testing::busy_work(200000);
            finished.fetch_add(1);
          });
        } catch (const std::runtime_error& e) {
          what = e.what();
        }
        CHILD_CHECK(what == "caller part");
        CHILD_CHECK(finished.load() == 8);
        // Without its own failure the earliest failed thread's failure is re-raised.
        try {
          sorbane::sorbane_partition(std::span<double>(out), one, [&](std::uint64_t start, std::span<double>) {
            if (start == 3 || start == 6) throw std::runtime_error("part " + std::to_string(start));
          });
        } catch (const std::runtime_error& e) {
          what = e.what();
        }
        CHILD_CHECK(what == "part 3");
        CHILD_CHECK(!global_executor_created());

        // The first parallel call creates the executor and installs the hook.
        for_each_index_with(3, [](std::uint64_t) {});
        CHILD_CHECK(partition_hook() == &run_parts);
        std::_Exit(0);
      }

TEST_F(GlobalExecutor, QueuedTasksStillRunAtShutdownAndLaterCallsFail) { EXPECT_EXIT(child_queued_tasks_still_run_at_shutdown_and_later_calls_fail(), ::testing::ExitedWithCode(0), ""); }

TEST_F(GlobalExecutor, ShutdownBeforeAnyParallelCallCreatesThenStops) { EXPECT_EXIT(child_shutdown_before_any_parallel_call_creates_then_stops(), ::testing::ExitedWithCode(0), ""); }

TEST_F(GlobalExecutor, PartitionDriverOnScopedThreadsBeforeTheExecutorExists) { EXPECT_EXIT(child_partition_driver_on_scoped_threads_before_the_executor_exists(), ::testing::ExitedWithCode(0), ""); }

}  // namespace
}  // namespace palvar
