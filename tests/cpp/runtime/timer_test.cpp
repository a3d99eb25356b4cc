#include "runtime/palvar/async/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"
#include "platform/thread.hpp"
#include "runtime/palvar/async/wait.hpp"

namespace palvar {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kHour = 3600ull * 1'000'000'000ull;
// How far ahead a test sets a deadline that must still lie in the future when its registrations are polled:
// long enough that a loaded machine descheduling the test thread does not let it pass first.
constexpr std::uint64_t kAhead = 500 * kMs;

// A wake target that records the order in which targets were woken.
struct Recorder {
  std::mutex m;
  std::vector<int> order;
};
class RecordingTarget final : public WakeTarget {
 public:
  RecordingTarget(Recorder* r, int id) : r_(r), id_(id) {}
  void wake() noexcept override {
    std::lock_guard<std::mutex> g(r_->m);
    r_->order.push_back(id_);
    woken_.fetch_add(1);
  }
  int woken() const { return woken_.load(); }

 private:
  Recorder* r_;
  int id_;
  std::atomic<int> woken_{0};
};

struct DriverThread {
  TimerDriver driver;
  orlix::platform::JoinHandle thread;
  DriverThread() {
    thread = std::move(*orlix::platform::spawn_thread("test-timer", 0, [this] { driver.run(); }));
  }
  ~DriverThread() {
    driver.stop();
    thread.join();
  }
};

TEST(TimerTest, SleepRoundsUpToWholeMillisecondsAndSaturatesToNoLimit) {
  EXPECT_EQ(TimerDriver::sleep_ms(1'500'000), 2u);
  EXPECT_EQ(TimerDriver::sleep_ms(3'000'000), 3u);
  EXPECT_EQ(TimerDriver::sleep_ms(1), 1u);
  EXPECT_EQ(TimerDriver::sleep_ms(0), 0u);
  EXPECT_EQ(TimerDriver::sleep_ms(0xFFFF'FFFEull * kMs), 0xFFFF'FFFEu);
  EXPECT_FALSE(TimerDriver::sleep_ms(0xFFFF'FFFFull * kMs).has_value());
  EXPECT_FALSE(TimerDriver::sleep_ms(~0ull).has_value());
}

TEST(TimerTest, APassedDeadlineCompletesAtOnceWithoutAnEntry) {
  TimerDriver driver;  // no thread: nothing may need it
  Recorder rec;
  Waker w(std::make_shared<RecordingTarget>(&rec, 0));
  Context cx{w};
  TimerRegistration t(orlix::platform::monotonic_ns() - 1, &driver);
  EXPECT_EQ(t.poll(cx), std::optional<bool>(true));
  EXPECT_FALSE(t.has_entry());
  EXPECT_EQ(driver.heap_len(), 0u);
}

TEST(TimerTest, EqualDeadlinesFireInTheOrderTheyWereFirstPolled) {
  DriverThread dt;
  Recorder rec;
  const std::uint64_t deadline = orlix::platform::monotonic_ns() + kAhead;
  std::vector<std::shared_ptr<RecordingTarget>> targets;
  std::vector<std::unique_ptr<TimerRegistration>> regs;
  for (int i = 0; i < 4; ++i) {
    targets.push_back(std::make_shared<RecordingTarget>(&rec, i));
    regs.push_back(std::make_unique<TimerRegistration>(deadline, &dt.driver));
  }
  // Polled in the order 2, 0, 3, 1.
  for (int i : {2, 0, 3, 1}) {
    Waker w(targets[i]);
    Context cx{w};
    EXPECT_FALSE(regs[i]->poll(cx).has_value());
  }
  const std::uint64_t limit = orlix::platform::monotonic_ns() + 10'000 * kMs;
  while (targets[1]->woken() == 0 && orlix::platform::monotonic_ns() < limit) orlix::platform::yield_now();
  std::lock_guard<std::mutex> g(rec.m);
  EXPECT_EQ(rec.order, (std::vector<int>{2, 0, 3, 1}));
}

TEST(TimerTest, ADroppedRegistrationIsNeverWokenAndLeavesTheHeap) {
  DriverThread dt;
  Recorder rec;
  auto dropped = std::make_shared<RecordingTarget>(&rec, 1);
  auto kept = std::make_shared<RecordingTarget>(&rec, 2);
  const std::uint64_t deadline = orlix::platform::monotonic_ns() + kAhead;
  {
    TimerRegistration t(deadline, &dt.driver);
    Waker w(dropped);
    Context cx{w};
    EXPECT_FALSE(t.poll(cx).has_value());
  }
  TimerRegistration later(deadline + kMs, &dt.driver);
  Waker w(kept);
  Context cx{w};
  EXPECT_FALSE(later.poll(cx).has_value());
  const std::uint64_t limit = orlix::platform::monotonic_ns() + 10'000 * kMs;
  while (kept->woken() == 0 && orlix::platform::monotonic_ns() < limit) orlix::platform::yield_now();
  EXPECT_EQ(kept->woken(), 1);
  EXPECT_EQ(dropped->woken(), 0);
  EXPECT_EQ(dt.driver.heap_len(), 0u);
}

TEST(TimerTest, CancellingMoreThanHalfCompactsTheHeap) {
  TimerDriver driver;  // no thread: the heap is only observed
  Recorder rec;
  Waker w(std::make_shared<RecordingTarget>(&rec, 0));
  Context cx{w};
  const std::uint64_t base = orlix::platform::monotonic_ns() + kHour;
  std::vector<std::unique_ptr<TimerRegistration>> regs;
  for (int i = 0; i < 10; ++i) {
    regs.push_back(std::make_unique<TimerRegistration>(base + static_cast<std::uint64_t>(i) * kMs, &driver));
    EXPECT_FALSE(regs.back()->poll(cx).has_value());
  }
  // Cancel five that are not the earliest: all ten stay.
  for (int i = 1; i <= 5; ++i) regs[static_cast<std::size_t>(i)].reset();
  EXPECT_EQ(driver.heap_len(), 10u);
  EXPECT_EQ(driver.cancelled_in_heap(), 5u);
  // The sixth makes more than half cancelled: the heap keeps only the four live entries.
  regs[6].reset();
  EXPECT_EQ(driver.heap_len(), 4u);
  EXPECT_EQ(driver.cancelled_in_heap(), 0u);
}

TEST(TimerTest, PollingWithAnotherWakerReplacesTheStoredOneWithoutWakingIt) {
  DriverThread dt;
  Recorder rec;
  auto first = std::make_shared<RecordingTarget>(&rec, 1);
  auto second = std::make_shared<RecordingTarget>(&rec, 2);
  TimerRegistration t(orlix::platform::monotonic_ns() + kAhead, &dt.driver);
  {
    Waker w(first);
    Context cx{w};
    EXPECT_FALSE(t.poll(cx).has_value());
  }
  Waker w2(second);
  Context cx2{w2};
  EXPECT_FALSE(t.poll(cx2).has_value());
  EXPECT_EQ(dt.driver.heap_len(), 1u);  // the same entry, not a second one
  const std::uint64_t limit = orlix::platform::monotonic_ns() + 10'000 * kMs;
  while (second->woken() == 0 && orlix::platform::monotonic_ns() < limit) orlix::platform::yield_now();
  EXPECT_EQ(second->woken(), 1);
  EXPECT_EQ(first->woken(), 0);
}

TEST(TimerTest, TheProcessDriverEndsBoundedWaitsAndSleeps) {
  const std::uint64_t start = orlix::platform::monotonic_ns();
  sleep_on_timer(2 * kMs);
  EXPECT_GE(orlix::platform::monotonic_ns() - start, 2 * kMs);

  // A step that never completes ends at its deadline; a cancelled token ends it at once.
  auto never = poll_fn([](Context&) -> Poll<int> { return std::nullopt; });
  auto r = block_on_until(never, WaitLimits{orlix::platform::monotonic_ns() + 2 * kMs, nullptr});
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), WaitEnd::TimedOut);

  CancelToken token;
  std::atomic<bool> started{false};
  auto canceller = orlix::platform::spawn_thread("test-cancel", 0, [&] {
    while (!started.load()) orlix::platform::yield_now();
    token.cancel();
  });
  auto watched = poll_fn([&](Context&) -> Poll<int> {
    started.store(true);
    return std::nullopt;
  });
  auto c = block_on_until(watched, WaitLimits{std::nullopt, &token});
  canceller->join();
  ASSERT_EQ(c.index(), 1u);
  EXPECT_EQ(std::get<1>(c), WaitEnd::Cancelled);
}

}  // namespace
}  // namespace palvar
