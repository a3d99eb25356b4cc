#include "platform/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace orlix::platform {
namespace {

long futex_call(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) noexcept {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, timeout,
                 nullptr, 0);
}

}  // namespace

WaitResult futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      std::optional<std::uint64_t> timeout_ns) noexcept {
  timespec ts{};
  const timespec* limit = nullptr;
  if (timeout_ns) {
    ts.tv_sec = static_cast<time_t>(*timeout_ns / 1'000'000'000u);
    ts.tv_nsec = static_cast<long>(*timeout_ns % 1'000'000'000u);
    limit = &ts;
  }
  if (futex_call(word, FUTEX_WAIT, expected, limit) == 0) return WaitResult::Woken;
  switch (errno) {
    case EAGAIN: return WaitResult::ValueChanged;
    case ETIMEDOUT: return WaitResult::TimedOut;
    default: return WaitResult::Woken;  // EINTR: spurious, the caller re-checks
  }
}

int futex_wake_one(std::atomic<std::uint32_t>& word) noexcept {
  long n = futex_call(word, FUTEX_WAKE, 1, nullptr);
  return n < 0 ? 0 : static_cast<int>(n);
}

int futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
  long n = futex_call(word, FUTEX_WAKE, INT_MAX, nullptr);
  return n < 0 ? 0 : static_cast<int>(n);
}

}  // namespace orlix::platform
