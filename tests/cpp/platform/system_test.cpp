// Virtual memory, clocks, random bytes, environment lookup, errors and fail-fast.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/failfast.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "platform/vmem.hpp"

namespace orlix::platform {
namespace {

TEST(Vmem, ReservationIsZeroWritableAndDecommitReadsBackZero) {
  const std::size_t page = page_size();
  ASSERT_EQ(page, 4096u);
  const std::size_t bytes = 4u << 20;
  auto* base = static_cast<unsigned char*>(vmem_reserve(bytes));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % page, 0u);
  for (std::size_t off : {std::size_t{0}, bytes / 2, bytes - 1}) EXPECT_EQ(base[off], 0);
  std::memset(base, 0xAB, bytes);

  // Decommit the middle 2 MiB: it reads zero afterwards, its neighbours keep their contents.
  ASSERT_TRUE(vmem_decommit(base + (1u << 20), 2u << 20));
  EXPECT_EQ(base[(1u << 20) - 1], 0xAB);
  EXPECT_EQ(base[1u << 20], 0);
  EXPECT_EQ(base[(3u << 20) - 1], 0);
  EXPECT_EQ(base[3u << 20], 0xAB);
  base[(1u << 20) + 5] = 7;  // still mapped and writable
  EXPECT_EQ(base[(1u << 20) + 5], 7);

  // Trimming a head and then releasing the rest works piecewise.
  EXPECT_TRUE(vmem_release(base, page));
  EXPECT_TRUE(vmem_release(base + page, bytes - page));
}

TEST(Vmem, HintsAndEdgeRequests) {
  EXPECT_EQ(vmem_reserve(0), nullptr);
  EXPECT_EQ(vmem_reserve(~std::size_t{0} - 4095), nullptr);  // no address space that large
  const std::size_t bytes = 2u << 20;
  void* p = vmem_reserve(bytes);
  ASSERT_NE(p, nullptr);
  vmem_hugepage_hint(p, bytes);  // a hint: either answer is fine, it must not disturb the mapping
  static_cast<unsigned char*>(p)[0] = 1;
  EXPECT_TRUE(vmem_free_lazily(p, bytes));
  EXPECT_TRUE(vmem_release(p, bytes));
  EXPECT_FALSE(vmem_decommit(reinterpret_cast<void*>(1), page_size()));  // misaligned: refused, not a crash
}

// A guarded page faults on a read; the page before it stays readable and writable up to its last byte, and the
// whole range is released as usual.
TEST(VmemDeathTest, GuardedPageFaultsAndItsNeighbourStaysUsable) {
  const std::size_t page = page_size();
  auto* base = static_cast<volatile unsigned char*>(vmem_reserve(3 * page));
  ASSERT_NE(base, nullptr);
  ASSERT_TRUE(vmem_guard(const_cast<unsigned char*>(base) + page, page));
  base[page - 1] = 5;
  base[2 * page] = 6;
  EXPECT_EQ(base[page - 1] + base[2 * page], 11);
  EXPECT_DEATH(static_cast<void>(base[page]), "");
  EXPECT_DEATH(base[2 * page - 1] = 1, "");
  EXPECT_FALSE(vmem_guard(reinterpret_cast<void*>(1), page));  // misaligned: refused, not a crash
  EXPECT_TRUE(vmem_release(const_cast<unsigned char*>(base), 3 * page));
}

// The kernel's overcommit policy (/proc/sys/vm/overcommit_memory): 1 grants every request.
int overcommit_policy() {
  std::ifstream in("/proc/sys/vm/overcommit_memory");
  int policy = 0;
  return in >> policy ? policy : 0;
}

TEST(Vmem, RequestTheSystemCannotBackIsRefusedAtOnce) {
  if (overcommit_policy() == 1) GTEST_SKIP() << "the system grants every request (overcommit policy 1)";
  // 16 TiB: within the address space, beyond the memory and swap of any machine this runs on. Refused by the
  // mapping itself, not granted and then left to fail when its pages are touched.
  EXPECT_EQ(vmem_reserve(std::size_t{1} << 44), nullptr);
}

TEST(Clock, MonotonicNeverGoesBackAndWallClockFormsAgree) {
  std::uint64_t last = monotonic_ns();
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t now = monotonic_ns();
    EXPECT_GE(now, last);
    last = now;
  }
  const std::int64_t ns = wall_clock_ns();
  const std::int64_t ticks = wall_clock_ticks_since_1601();
  const std::int64_t ns_after = wall_clock_ns();
  EXPECT_GT(ns, 1'600'000'000LL * 1'000'000'000LL);  // after September 2020
  EXPECT_GE(ticks, kTicksAt1970 + ns / 100);
  EXPECT_LE(ticks, kTicksAt1970 + ns_after / 100);
}

TEST(Random, FillsBuffersOfAnyLengthWithFreshBytes) {
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(os_random_bytes(a, sizeof a).has_value());
  ASSERT_TRUE(os_random_bytes(b, sizeof b).has_value());
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(os_random_bytes(nullptr, 0).has_value());
  std::string big(1 << 20, '\0');
  ASSERT_TRUE(os_random_bytes(big.data(), big.size()).has_value());
  EXPECT_NE(big.find_first_not_of('\0', big.size() - 64), std::string::npos);  // the tail was written too
}

TEST(Env, LookupIntoAThirtyTwoByteBuffer) {
  struct Case {
    const char* value;  // null: unset
    std::size_t expected;
    bool copied;
  } cases[] = {
      {nullptr, 0, false},
      {"", 0, false},
      {"1", 1, true},
      {"  12  ", 6, true},
      {"0123456789012345678901234567890", 31, true},    // 31 bytes: fits with its terminating zero
      {"01234567890123456789012345678901", 33, false},  // 32 bytes: reports the size it needs
      {"0123456789012345678901234567890123456789", 41, false},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("ORLIX_PLATFORM_TEST_VAR", c.value, 1);
    else unsetenv("ORLIX_PLATFORM_TEST_VAR");
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    const std::size_t n = env_lookup("ORLIX_PLATFORM_TEST_VAR", buf, sizeof buf);
    EXPECT_EQ(n, c.expected) << (c.value ? c.value : "(unset)");
    if (c.copied) {
      EXPECT_EQ(std::string(buf), c.value);
    } else {
      EXPECT_EQ(buf[0], '#');
    }
  }
  setenv("ORLIX_PLATFORM_TEST_VAR", "abc", 1);
  EXPECT_EQ(env_var("ORLIX_PLATFORM_TEST_VAR"), std::optional<std::string>("abc"));
  unsetenv("ORLIX_PLATFORM_TEST_VAR");
  EXPECT_EQ(env_var("ORLIX_PLATFORM_TEST_VAR"), std::nullopt);
}

TEST(OsError, KindsAndMessages) {
  EXPECT_EQ(OsError{EAGAIN}.kind_name(), "WouldBlock");
  EXPECT_EQ(OsError{ENOENT}.kind_name(), "NotFound");
  EXPECT_EQ(OsError{EINVAL}.kind_name(), "InvalidInput");
  EXPECT_EQ(OsError{9999}.kind_name(), "Uncategorized");
  EXPECT_EQ(OsError{EAGAIN}.message(), "Resource temporarily unavailable");
  errno = ENOMEM;
  EXPECT_EQ(OsError::last(), OsError{ENOMEM});
}

TEST(FailFastDeathTest, EndsTheProcessWithoutAWordAndWithoutHandlers) {
  EXPECT_EXIT(
      {
        std::signal(SIGABRT, [](int) { std::_Exit(3); });
        std::signal(SIGTERM, [](int) { std::_Exit(3); });
        std::atexit([] { std::fputs("exit hook ran", stderr); });
        fail_fast();
      },
      ::testing::KilledBySignal(SIGKILL), "^$");
}

}  // namespace
}  // namespace orlix::platform
