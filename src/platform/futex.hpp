// Futex-style waits on a 32-bit word: a thread sleeps while the word still holds the value it last saw, and
// another thread that changed the word wakes one or all sleepers.
//
// Locks and park states that are conceptually one byte are 32-bit words here, since that is the unit the
// kernel can wait on. Waits are private to the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace orlix::platform {

static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit words");

enum class WaitResult : std::uint8_t {
  Woken,         // a wake-up arrived, or the wait ended spuriously (signal): callers re-check their condition
  TimedOut,      // the time limit passed
  ValueChanged,  // the word did not hold `expected` when the wait began: nothing slept
};

// Sleeps while `word` holds `expected`. The comparison and the going to sleep are one atomic step against
// `futex_wake_*` on the same word, so a wake issued after the word was changed is never lost.
// `timeout_ns` is a relative limit in nanoseconds; none waits without limit. Any return may be spurious with
// respect to the caller's condition, so callers loop.
WaitResult futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      std::optional<std::uint64_t> timeout_ns = std::nullopt) noexcept;

// Wakes at most one thread sleeping on `word`; returns how many were woken (0 or 1).
int futex_wake_one(std::atomic<std::uint32_t>& word) noexcept;

// Wakes every thread sleeping on `word`; returns how many were woken.
int futex_wake_all(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace orlix::platform
