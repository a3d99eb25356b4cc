#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orlix::platform {
namespace {

struct Observed {
  std::string os_name;
  std::string full_name;
  std::size_t stack_size = 0;
  std::uint64_t thread_id = 0;
};

Observed observe_self() {
  Observed o;
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  o.os_name = buf;
  o.full_name = current_thread_name();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &o.stack_size);
    pthread_attr_destroy(&attr);
  }
  o.thread_id = current_thread_id();
  return o;
}

Observed run_and_observe(const std::string& name, std::size_t stack) {
  Observed o;
  auto handle = spawn_thread(name, stack, [&] { o = observe_self(); });
  EXPECT_TRUE(handle.has_value());
  if (handle) handle->join();
  return o;
}

TEST(Thread, NamesAreCutToFifteenBytesForTheSystemButKeptWhole) {
  struct Case {
    const char* name;
    const char* os_name;
  } cases[] = {
      {"palvar-worker-0", "palvar-worker-0"},          // exactly 15 bytes
      {"palvar-worker-12", "palvar-worker-1"},
      {"palvar-timer-driver", "palvar-timer-dr"},
      {"palvar-global-reactor", "palvar-global-r"},
      {"dwellmire-decay", "dwellmire-decay"},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    Observed o = run_and_observe(c.name, 0);
    EXPECT_EQ(o.os_name, c.os_name) << c.name;
    EXPECT_EQ(o.full_name, c.name);
  }
}

// The C library keeps the stacks of ended threads and hands one of them to a later thread whose request it
// covers, so read-backs are only exact in a fresh process where every probe thread is alive at once.
int check_stack_reservations() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  [[maybe_unused]] const std::size_t floor = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  struct Case {
    std::size_t requested, expected;
  } cases[] = {
      {0, min_stack_size()},
      {1u << 20, 1u << 20},
      {(1u << 20) + 1, (1u << 20) + page},
      {3 * (1u << 20) + 100, 3 * (1u << 20) + page},
#ifndef __SANITIZE_THREAD__  // the thread sanitizer enlarges small stacks on its own
      {1, floor},
#endif
  };
  constexpr int kCases = sizeof cases / sizeof cases[0];
  std::size_t seen[kCases] = {};
  std::atomic<int> observed{0};
  std::vector<JoinHandle> handles;
  for (int i = 0; i < kCases; ++i) {
    auto h = spawn_thread("stack-probe", cases[i].requested, [&, i] {
      seen[i] = observe_self().stack_size;
      observed.fetch_add(1);
      while (observed.load() < kCases) yield_now();  // stay alive until every probe has looked
    });
    if (!h) return 2;
    handles.push_back(std::move(*h));
  }
  for (auto& h : handles) h.join();
  int failures = 0;
  for (int i = 0; i < kCases; ++i) {
    if (seen[i] != cases[i].expected) {
      std::fprintf(stderr, "requested %zu: reserved %zu, expected %zu\n", cases[i].requested, seen[i],
                   cases[i].expected);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

TEST(ThreadDeathTest, StackReservationIsTheRequestRoundedUpToPagesAndTheSystemMinimum) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(check_stack_reservations()), ::testing::ExitedWithCode(0), "");
}

TEST(Thread, DefaultStackIsTwoMebibytesWithoutTheVariable) {
  if (std::getenv("PALVAR_MIN_STACK") != nullptr) GTEST_SKIP() << "PALVAR_MIN_STACK is set here";
  EXPECT_EQ(min_stack_size(), kDefaultMinStack);
  // A reused stack is at least as large as asked for (see above).
  EXPECT_GE(run_and_observe("default-stack", 0).stack_size, 2'097'152u);
}

TEST(Thread, MinimumStackVariableParsing) {
  struct Case {
    const char* text;
    std::size_t expected;
  } cases[] = {
      {nullptr, 2'097'152},
      {"", 2'097'152},
      {"1048576", 1'048'576},
      {"+4194304", 4'194'304},
      {"0", 0},
      {"18446744073709551615", static_cast<std::size_t>(18446744073709551615ull)},
      {"18446744073709551616", 2'097'152},  // does not fit
      {"-1", 2'097'152},
      {"+", 2'097'152},
      {" 1024", 2'097'152},
      {"1024 ", 2'097'152},
      {"1k", 2'097'152},
      {"0x100", 2'097'152},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_min_stack(c.text), c.expected) << (c.text ? c.text : "(unset)");
}

TEST(ThreadDeathTest, MinimumStackVariableIsReadFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, so the once-only read happens there
  EXPECT_EXIT(
      {
        setenv("PALVAR_MIN_STACK", "3145728", 1);
        const bool first = min_stack_size() == 3'145'728;
        setenv("PALVAR_MIN_STACK", "1048576", 1);  // read once: later changes are not seen
        std::exit(first && min_stack_size() == 3'145'728 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Thread, AStackNoSystemCanGiveIsAnErrorNotACrash) {
  bool ran = false;
  for (std::size_t stack : {~std::size_t{0}, ~std::size_t{0} / 2 + 1}) {
    auto h = spawn_thread("too-big", stack, [&] { ran = true; });
    ASSERT_FALSE(h.has_value()) << stack;
    EXPECT_NE(h.error().code, 0);
    EXPECT_FALSE(spawn_detached_thread("too-big", stack, [&] { ran = true; }).has_value());
  }
  EXPECT_FALSE(ran);
}

TEST(Thread, DetachedThreadRunsItsBody) {
  std::atomic<int> done{0};
  auto r = spawn_detached_thread("detached", 0, [&] { done.store(current_thread_name() == "detached" ? 1 : 2); });
  ASSERT_TRUE(r.has_value());
  while (done.load() == 0) yield_now();
  EXPECT_EQ(done.load(), 1);
}

TEST(Thread, ThreadIdsAreKernelIdsAndDistinct) {
  EXPECT_EQ(current_thread_id(), static_cast<std::uint64_t>(syscall(SYS_gettid)));
  std::set<std::uint64_t> ids{current_thread_id()};
  std::mutex m;
  std::vector<JoinHandle> handles;
  for (int i = 0; i < 4; ++i) {
    auto h = spawn_thread("id-probe", 0, [&] {
      std::lock_guard<std::mutex> g(m);
      ids.insert(current_thread_id());
    });
    ASSERT_TRUE(h.has_value());
    handles.push_back(std::move(*h));
  }
  for (auto& h : handles) h.join();
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids.count(0), 0u);
}

TEST(Thread, UnnamedThreadReportsTheSystemName) {
  std::string seen;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "plain-thread");
    seen = current_thread_name();
  });
  t.join();
  EXPECT_EQ(seen, "plain-thread");
}

std::atomic<int> g_exit_calls{0};
std::atomic<void*> g_exit_value{nullptr};

TEST(Thread, ExitKeyDestructorRunsWithTheStoredValueAtThreadExit) {
  auto key = ThreadExitKey::create([](void* v) {
    g_exit_calls.fetch_add(1);
    g_exit_value.store(v);
  });
  ASSERT_TRUE(key.has_value());
  int marker = 0;
  auto h = spawn_thread("exit-hook", 0, [&] {
    EXPECT_EQ(key->get(), nullptr);
    key->set(&marker);
    EXPECT_EQ(key->get(), &marker);
  });
  ASSERT_TRUE(h.has_value());
  h->join();
  EXPECT_EQ(g_exit_calls.load(), 1);
  EXPECT_EQ(g_exit_value.load(), &marker);

  // A thread that stored nothing runs no destructor.
  auto h2 = spawn_thread("exit-hook-2", 0, [] {});
  ASSERT_TRUE(h2.has_value());
  h2->join();
  EXPECT_EQ(g_exit_calls.load(), 1);
}

TEST(Thread, SleepLastsAtLeastTheRequestedTime) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  sleep_for_ns(3'000'000);
  clock_gettime(CLOCK_MONOTONIC, &b);
  const long long elapsed = (b.tv_sec - a.tv_sec) * 1'000'000'000LL + (b.tv_nsec - a.tv_nsec);
  EXPECT_GE(elapsed, 3'000'000);
}

}  // namespace
}  // namespace orlix::platform
