// Memory that runs out while an executor is built or a parallel call starts: the build or the call fails with an
// error, the process goes on, nothing of the failed attempt stays (no thread, no record), and a later attempt
// succeeds. Failures are placed with the runtime's record-allocation hook, or come from an address-space limit;
// each case runs in a process of its own (the leak detector and the limit stay for the process).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc/profiler.hpp"
#include "base/failure.hpp"
#include "runtime/palvar/detail/records.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "fresh_process.hpp"

namespace palvar {
namespace {

// A field of /proc/self/status ("Threads", "VmSize" in kB).
std::uint64_t status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

// The number of threads the process holds before a build: a thread is started and joined first, so that a
// sanitizer's own thread, which comes with the process's first new thread, is counted already.
std::uint64_t threads_before_builds() {
  std::thread([] {}).join();
  return status_field("Threads");
}

// The thread count once it is back to `want`, or what it is after ten seconds. A joined thread may still be
// counted for a moment: the kernel wakes its joiner when it clears the thread's id, a little before the exiting
// thread leaves the process's count.
std::uint64_t threads_back_to(std::uint64_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::uint64_t now = status_field("Threads");
    if (now == want || std::chrono::steady_clock::now() > deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Every chunk of a call ran once.
bool covers_every_chunk(ExecutorCore& core, std::uint64_t chunks) {
  std::vector<std::atomic<int>> ran(chunks);
  auto r = try_for_each_index_on(core, chunks, [&](std::uint64_t i) { ran[i].fetch_add(1); });
  if (!r) return false;
  for (auto& n : ran)
    if (n.load() != 1) return false;
  return true;
}

const std::string kSizedPrefix = "ResourceExhausted(\"memory allocation of ";
const std::string kSizedSuffix = " bytes failed\")";

// The byte count of ResourceExhausted("memory allocation of N bytes failed"); 0 for any other error.
std::uint64_t failed_bytes(const ExecutorError& error) {
  const std::string d = error.diagnostic();
  if (d.rfind(kSizedPrefix, 0) != 0 || d.size() < kSizedPrefix.size() + kSizedSuffix.size() ||
      d.compare(d.size() - kSizedSuffix.size(), kSizedSuffix.size(), kSizedSuffix) != 0)
    return 0;
  return std::strtoull(d.c_str() + kSizedPrefix.size(), nullptr, 10);
}

// Each record allocation of a build fails in turn (it and every later one, as when memory runs out there): every
// attempt fails with the size of the record it could not have, leaves as many threads and live allocations as
// there were before it, and the first attempt that gets all its records builds a working executor.
TEST(OutOfMemory, EveryRecordOfABuildThatCannotBeHadFailsTheBuildAndLeavesNothing) {
  in_fresh_process([] {
    dwellmire::enable_leak_detector();
    const std::uint64_t threads = threads_before_builds();
    const std::size_t live = dwellmire::live_sample_count();
    std::set<std::uint64_t> sizes;
    for (std::uint64_t k = 0;; ++k) {
      REQUIRE(k < 1000);
      detail::fail_records_after(k);
      auto built = Executor::with_worker_count(3, 1);
      detail::fail_records_after(detail::kRecordsNeverFail);
      if (built) {
        REQUIRE(k > 10);  // the core, the worker table, and per worker an admission ring and four deque rings
        REQUIRE(threads_back_to(threads + 3) == threads + 3);
        REQUIRE(covers_every_chunk(built->core(), 64));
        break;
      }
      const std::uint64_t bytes = failed_bytes(built.error());
      REQUIRE(bytes != 0);
      sizes.insert(bytes);
      REQUIRE(threads_back_to(threads) == threads);
      REQUIRE(dwellmire::live_sample_count() == live);
    }
    // Among them the admission ring (1,024 slots of 192 bytes) and a deque ring of a worker.
    REQUIRE(sizes.count(196'608) == 1);
    REQUIRE(sizes.count(ChaseLevDeque::kInitialCapacity * sizeof(Task)) == 1);
    return true;
  });
}

// A deque's first ring is its slot array and then its descriptor: whichever cannot be had, the construction fails
// with that record's size and keeps nothing of the other.
TEST(OutOfMemory, ADequeWhoseRingCannotBeHadFailsWithTheSizeOfTheMissingRecord) {
  in_fresh_process([] {
    dwellmire::enable_leak_detector();
    const std::size_t live = dwellmire::live_sample_count();
    const std::uint64_t slots = ChaseLevDeque::kInitialCapacity * sizeof(Task);
    // The descriptor: the slot array's address, its capacity and its index mask.
    const std::uint64_t descriptor = sizeof(std::uint64_t*) + 2 * sizeof(std::uint64_t);
    for (const auto& [allowed, want] : {std::pair<std::uint64_t, std::uint64_t>{0, slots}, {1, descriptor}}) {
      std::uint64_t bytes = 0;
      detail::fail_records_after(allowed);
      try {
        ChaseLevDeque deque;
      } catch (const detail::RecordAllocationFailed& failed) {
        bytes = failed.bytes();
      }
      detail::fail_records_after(detail::kRecordsNeverFail);
      REQUIRE(bytes == want);
      REQUIRE(dwellmire::live_sample_count() == live);
    }
    ChaseLevDeque deque;
    REQUIRE(deque.capacity() == ChaseLevDeque::kInitialCapacity);
    return true;
  });
}

// The global executor: a failed creation is the failure "initialize global Palvar executor: ..." of the call
// that needed it, the cell stays empty, and the next call creates it.
TEST(OutOfMemory, AFailedCreationOfTheGlobalExecutorIsTriedAgainByTheNextCall) {
  in_fresh_process([] {
    set_global_worker_count_for_testing(4);
    const std::uint64_t threads = threads_before_builds();
    for (std::uint64_t k : {0u, 3u, 9u}) {
      detail::fail_records_after(k);
      std::string text;
      try {
        for_each_index_with(64, [](std::uint64_t) {});
      } catch (const orlix::InvariantFailure& f) {
        text = f.message();
      }
      detail::fail_records_after(detail::kRecordsNeverFail);
      REQUIRE(text.rfind("initialize global Palvar executor: " + kSizedPrefix, 0) == 0);
      REQUIRE(!global_executor_created());
      REQUIRE(threads_back_to(threads) == threads);
    }
    std::vector<std::atomic<int>> ran(64);
    for_each_index_with(64, [&](std::uint64_t i) { ran[i].fetch_add(1); });
    for (auto& n : ran) REQUIRE(n.load() == 1);
    REQUIRE(global_executor_created());
    REQUIRE(threads_back_to(threads + 4) == threads + 4);
    return true;
  });
}

// A parallel call whose latch cannot be allocated fails before any chunk runs, in each form; the executor stays
// in service.
TEST(OutOfMemory, ACallWhoseLatchCannotBeHadFailsAndRunsNothing) {
  in_fresh_process([] {
    set_global_worker_count_for_testing(3);
    ExecutorCore& core = global_executor_core();
    const std::string want = kSizedPrefix + std::to_string(sizeof(CountLatch)) + kSizedSuffix;
    std::atomic<int> ran{0};
    if (core.on_one_processor()) {
      // Confined to one processor, a call runs every part on the calling thread and needs no latch.
      detail::fail_records_after(0);
      auto indexed = try_for_each_index_on(core, 64, [&](std::uint64_t) { ran.fetch_add(1); });
      detail::fail_records_after(detail::kRecordsNeverFail);
      REQUIRE(indexed);
      REQUIRE(ran.load() == 64);
      return true;
    }
    detail::fail_records_after(0);
    auto indexed = try_for_each_index_on(core, 64, [&](std::uint64_t) { ran.fetch_add(1); });
    auto helped = try_run_helped_on(core, 3, [&] { ran.fetch_add(1); });
    std::string global_text;
    try {
      for_each_index_with(64, [&](std::uint64_t) { ran.fetch_add(1); });
    } catch (const orlix::InvariantFailure& f) {
      global_text = f.message();
    }
    detail::fail_records_after(detail::kRecordsNeverFail);
    REQUIRE(!indexed && indexed.error().diagnostic() == want);
    REQUIRE(!helped && helped.error().diagnostic() == want);
    REQUIRE(global_text == "palvar global executor: for_each_index_with: " + want);
    REQUIRE(ran.load() == 0);
    REQUIRE(covers_every_chunk(core, 64));
    REQUIRE(try_run_helped_on(core, 3, [&] { ran.fetch_add(1); }));
    REQUIRE(ran.load() >= 1);
    return true;
  });
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerMappings = true;  // the sanitizer's own mappings would starve under the limit
#else
constexpr bool kSanitizerMappings = false;
#endif

// Under an address-space limit set a little above what the process uses, building eight workers either works or
// fails with an error (records, thread stacks and the C library's allocations all run short somewhere in that
// range: ResourceExhausted or ThreadPoolCreationFailed); afterwards no thread of the attempt is left, and with the
// limit lifted the build works.
TEST(OutOfMemory, BuildsUnderAnAddressSpaceLimitFailWithAnError) {
  if (kSanitizerMappings) GTEST_SKIP() << "a sanitizer's own mappings starve under an address-space limit";
  in_fresh_process([] {
    // A first executor brings the allocator's and the C library's per-process set-up in before the limit.
    REQUIRE(Executor::with_worker_count(1, 1));
    const std::uint64_t threads = threads_before_builds();
    std::set<std::string> errors;
    // In steps of 1 MB: the records run short first, the thread stacks in a narrower band above them.
    for (std::uint64_t headroom_mb = 0; headroom_mb <= 48; ++headroom_mb) {
      rlimit limit{};
      limit.rlim_cur = (status_field("VmSize") + headroom_mb * 1024) * 1024;
      limit.rlim_max = RLIM_INFINITY;
      REQUIRE(setrlimit(RLIMIT_AS, &limit) == 0);
      {
        auto built = Executor::with_worker_count(8, 1);
        if (!built) errors.insert(built.error().diagnostic());
      }
      limit.rlim_cur = RLIM_INFINITY;
      REQUIRE(setrlimit(RLIMIT_AS, &limit) == 0);
      REQUIRE(threads_back_to(threads) == threads);
    }
    REQUIRE(!errors.empty());  // the smallest headrooms do not hold eight workers
    for (const std::string& e : errors) {
      REQUIRE(e == "ThreadPoolCreationFailed" || e == "ResourceExhausted(\"memory allocation failed\")" ||
              e.rfind(kSizedPrefix, 0) == 0);
    }
    auto built = Executor::with_worker_count(8, 1);
    REQUIRE(built);
    REQUIRE(covers_every_chunk(built->core(), 256));
    return true;
  });
}

// A worker's name that cannot be allocated (a prefix of 64 MiB with 16 MiB of address space to spare) fails the
// build as memory that runs out anywhere in a build does: ResourceExhausted, not a failure to start a thread.
TEST(OutOfMemory, AWorkerNameThatCannotBeHadFailsTheBuildAsMemoryExhausted) {
  if (kSanitizerMappings) GTEST_SKIP() << "a sanitizer's own mappings starve under an address-space limit";
  in_fresh_process([] {
    REQUIRE(Executor::with_worker_count(1, 1));
    const std::uint64_t threads = threads_before_builds();
    ExecutorConfig config;
    config.worker_count = 2;
    config.thread_name_prefix.assign(std::size_t{64} << 20, 'w');
    rlimit limit{};
    limit.rlim_cur = (status_field("VmSize") + 16 * 1024) * 1024;
    limit.rlim_max = RLIM_INFINITY;
    REQUIRE(setrlimit(RLIMIT_AS, &limit) == 0);
    auto built = Executor::build(std::move(config));
    limit.rlim_cur = RLIM_INFINITY;
    REQUIRE(setrlimit(RLIMIT_AS, &limit) == 0);
    REQUIRE(!built);
    REQUIRE(built.error().diagnostic() == "ResourceExhausted(\"memory allocation failed\")");
    REQUIRE(threads_back_to(threads) == threads);
    return true;
  });
}

}  // namespace
}  // namespace palvar
