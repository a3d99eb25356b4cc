// Stopping the blocking waits of a thread from outside: a caller that must react to something the waits cannot
// see (the Python caller to a signal, whose handlers run only when asked) installs an `InterruptCheck` on its
// thread for the duration of a call. While one is installed, every wait of the mesh and the collectives on that
// thread sleeps at most `kInterruptPeriodNs` at a time and asks the check between sleeps, no more often than that;
// a check that reports an interrupt ends the wait by throwing `Interrupted`. Threads without a check wait as
// before, in one sleep per wake-up.
//
// An interrupted collective leaves the ranks out of step, so it closes its mesh (mesh.hpp): the streams are shut
// down, so that the peers fail at once, and every later call on the mesh fails.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>

namespace orlix::dist {

inline constexpr std::uint64_t kInterruptPeriodNs = 100'000'000;

class InterruptCheck {
 public:
  // Whether the call should stop now. Called only on the thread the check is installed on.
  virtual bool interrupted() = 0;

 protected:
  ~InterruptCheck() = default;
};

// Ends a wait whose thread's check reported an interrupt. Not an internal failure: the installer of the check
// knows why the call stopped and reports it.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "the wait was interrupted"; }
};

// Installs a check on the calling thread for the scope's lifetime (the one installed before comes back after).
class InterruptScope {
 public:
  explicit InterruptScope(InterruptCheck& check) noexcept;
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  ~InterruptScope();

 private:
  InterruptCheck* previous_;
};

// One wait loop's view of its thread's check: how long the next sleep may last, and the check when it is due.
class InterruptPoint {
 public:
  InterruptPoint() noexcept;

  bool active() const noexcept { return check_ != nullptr; }
  // When the next sleep must end: `deadline_ns` when no check is installed or the deadline comes first,
  // otherwise the time of the next check.
  std::optional<std::uint64_t> sleep_until(std::optional<std::uint64_t> deadline_ns) const noexcept;
  // The same as a relative limit for a sleep starting now (none: no limit).
  std::optional<std::uint64_t> sleep_limit_ns() const noexcept;
  // Asks the check when its time has come; throws `Interrupted` when it reports an interrupt.
  void poll();
  // The same, asking the check now.
  void poll_now();

 private:
  InterruptCheck* check_;
  std::uint64_t next_ns_ = 0;
};

}  // namespace orlix::dist
