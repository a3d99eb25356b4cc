#include "platform/futex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orlix::platform {
namespace {

TEST(Futex, WaitReturnsAtOnceWhenTheWordNoLongerHoldsTheExpectedValue) {
  std::atomic<std::uint32_t> word{5};
  EXPECT_EQ(futex_wait(word, 4), WaitResult::ValueChanged);
  EXPECT_EQ(futex_wait(word, 4, 1'000'000'000), WaitResult::ValueChanged);
}

TEST(Futex, WaitWithLimitTimesOutWhenNobodyWakes) {
  std::atomic<std::uint32_t> word{0};
  EXPECT_EQ(futex_wait(word, 0, 2'000'000), WaitResult::TimedOut);
  EXPECT_EQ(futex_wait(word, 0, 0), WaitResult::TimedOut);
}

TEST(Futex, WakeWithoutSleepersWakesNobody) {
  std::atomic<std::uint32_t> word{0};
  EXPECT_EQ(futex_wake_one(word), 0);
  EXPECT_EQ(futex_wake_all(word), 0);
}

// The three-state lock the runtime builds on these calls (0 free, 1 held, 2 held with sleepers). A lost
// wake-up leaves a thread asleep for good and the test never finishes; a broken wait breaks the count.
struct WordLock {
  std::atomic<std::uint32_t> state{0};
  void lock() {
    std::uint32_t c = 0;
    if (state.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = state.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      futex_wait(state, 2);
      c = state.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state.exchange(0, std::memory_order_release) == 2) futex_wake_one(state);
  }
};

TEST(Futex, LockUnderContentionLosesNoWakeUpAndNoUpdate) {
  WordLock lock;
  std::uint64_t counter = 0;  // guarded by lock, deliberately not atomic
  constexpr int kThreads = 6, kRounds = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.lock();
        ++counter;
        lock.unlock();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, std::uint64_t{kThreads} * kRounds);
  EXPECT_EQ(lock.state.load(), 0u);
}

TEST(Futex, PingPongHandsTheTurnBackAndForthWithoutStalling) {
  std::atomic<std::uint32_t> turn{0};  // even: main's turn, odd: the partner's
  constexpr std::uint32_t kRounds = 5'000;
  std::thread partner([&] {
    for (std::uint32_t i = 0; i < kRounds; ++i) {
      std::uint32_t t;
      while (((t = turn.load(std::memory_order_acquire)) & 1) == 0) futex_wait(turn, t);
      turn.store(t + 1, std::memory_order_release);
      futex_wake_one(turn);
    }
  });
  for (std::uint32_t i = 0; i < kRounds; ++i) {
    std::uint32_t t;
    while (((t = turn.load(std::memory_order_acquire)) & 1) == 1) futex_wait(turn, t);
    turn.store(t + 1, std::memory_order_release);
    futex_wake_one(turn);
  }
  partner.join();
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

TEST(Futex, WakeAllReleasesEverySleeperOfAnEpoch) {
  std::atomic<std::uint32_t> epoch{0};
  std::atomic<int> released{0};
  constexpr int kWaiters = 8;
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t seen = epoch.load();
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
      waiters.emplace_back([&] {
        while (epoch.load(std::memory_order_acquire) == seen) futex_wait(epoch, seen);
        released.fetch_add(1);
      });
    epoch.fetch_add(1, std::memory_order_release);
    futex_wake_all(epoch);
    for (auto& w : waiters) w.join();
  }
  EXPECT_EQ(released.load(), 20 * kWaiters);
}

}  // namespace
}  // namespace orlix::platform
