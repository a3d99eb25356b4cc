// Readiness polling: an epoll set of descriptors and the wake-up descriptor that interrupts a wait on it.
//
// Interest is one-shot: once a descriptor has reported an event it is disarmed, and reports nothing more until
// `rearm` asks again. A descriptor that stays readable with nobody waiting on it therefore costs nothing, and a
// waiter is never woken twice for one registration. Arming is level-triggered: re-arming a descriptor that is
// already ready reports it at once, so readiness that arrives between a failed read and the re-arm is not lost.
//
// Adding, re-arming and removing may happen from any thread while another thread waits; the kernel applies them
// to the running wait. The wait itself runs on one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/expected.hpp"
#include "platform/os_error.hpp"

namespace orlix::platform {

struct Interest {
  bool read = false;
  bool write = false;
  bool empty() const noexcept { return !read && !write; }
};

// One readiness report. `readable` is also set on error and hang-up (a read then returns the error or end of
// stream at once), as is the usual convention.
struct PollEvent {
  std::uint64_t token = 0;
  bool readable = false;
  bool writable = false;
  bool error = false;
  bool hangup = false;
};

class Epoll {
 public:
  // Errors: EMFILE / ENFILE (no descriptors left), ENOMEM.
  static Expected<Epoll, OsError> create();

  Epoll(Epoll&& o) noexcept;
  Epoll& operator=(Epoll&& o) noexcept;
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;
  ~Epoll();

  // Adds `fd` with one-shot `interest`, reported under `token`. EEXIST when it is in the set already.
  Expected<void, OsError> add(int fd, std::uint64_t token, Interest interest);
  // Arms `fd` again for one event of `interest` (an empty interest leaves it in the set, disarmed).
  Expected<void, OsError> rearm(int fd, std::uint64_t token, Interest interest);
  // Removes `fd` from the set. ENOENT when it is not in the set. Must come before the descriptor is closed when
  // the descriptor may have been duplicated; closing the last copy removes it anyway.
  Expected<void, OsError> remove(int fd);

  // Waits until at least one event is ready, or `timeout_ms` passes (none: no limit), and fills `out` with up to
  // out.size() events. Returns how many were filled (0 on time-out or an interrupted wait).
  Expected<std::size_t, OsError> wait(std::span<PollEvent> out, std::optional<int> timeout_ms);

  int fd() const noexcept { return fd_; }

 private:
  explicit Epoll(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// A counter descriptor that becomes readable when signalled; several signals before a drain read as one.
class WakeFd {
 public:
  static Expected<WakeFd, OsError> create();

  WakeFd(WakeFd&& o) noexcept;
  WakeFd& operator=(WakeFd&& o) noexcept;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd();

  // Makes the descriptor readable. Never blocks; a failure (the counter is saturated) leaves it readable anyway.
  void signal() noexcept;
  // Consumes every pending signal; returns how many there were.
  std::uint64_t drain() noexcept;

  int fd() const noexcept { return fd_; }

 private:
  explicit WakeFd(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orlix::platform
