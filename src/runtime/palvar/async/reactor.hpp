// The readiness reactor: turns socket readiness into wake-ups of the steps that wait on sockets.
//
// A non-blocking send, receive, accept or connect that would block registers the step's waker with the reactor
// for the socket and the direction it waits for, and reports pending. The reactor's thread waits on the poller
// (an epoll set) and, when a socket becomes ready, takes the waker registered for that direction and wakes it.
//
// Data model:
//   - the poller: the epoll set plus a wake-up descriptor that ends a wait (used only to stop the reactor;
//     the epoll set takes interest changes while a wait runs);
//   - `IoRegistration`, one per socket that has waited: creation time, count of events seen, the read waker and
//     the write waker, and whether the socket is in the epoll set;
//   - `ReactorStats`: events processed, duration of the last wait, peak number of registrations, start time.
//
// Interest is one-shot and follows the wakers: a socket is armed exactly for the directions that have a waker
// waiting. An event disarms it; the reactor takes the wakers of the directions that fired (both of them on an
// error or hang-up) and re-arms the socket for a direction whose waker is still waiting. A socket that stays
// readable while nobody waits is therefore never reported again, and an idle reactor sleeps without a limit.
//
// Registering is one step under the registrations lock: the first registration of a socket and a concurrent
// one merge into the same record, so no waker is dropped unwoken. A socket leaves the reactor with
// `deregister`, which its owner calls before closing it (its wakers, if any, are woken).
//
// A failed wait ends the reactor for good: every waiting waker is woken, and every later registration fails with
// the wait's error, so the steps that wait on this reactor fail instead of hanging.
//
// Lock order: the registrations lock is a leaf (epoll calls are made under it; wakers are woken after it is
// released).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/expected.hpp"
#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "runtime/palvar/async/io_error.hpp"
#include "runtime/palvar/async/waker.hpp"
#include "runtime/palvar/detail/raw_lock.hpp"

namespace palvar {

struct ReactorStats {
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> last_poll_ns{0};
  std::atomic<std::uint64_t> peak_registrations{0};
  std::atomic<std::uint64_t> started_at_ns{0};  // 0 until `run` starts
  std::atomic<std::uint64_t> turns{0};
};

struct IoRegistration {
  std::uint64_t created_ns = 0;
  std::uint64_t events = 0;
  std::optional<Waker> read_waker;
  std::optional<Waker> write_waker;
  bool in_poller = false;
};

class Reactor {
 public:
  // The poller and wake-up descriptor; no thread is started.
  static orlix::Expected<std::shared_ptr<Reactor>, orlix::platform::OsError> create();

  // The process-wide reactor, started with its thread "palvar-global-reactor" on first use; null when it could
  // not be started (tried once per process).
  static Reactor* global();

  // Runs turns until `stop`. Fails with kind Other and "Reactor already started" when it has run before, and
  // with the poller's error when a wait fails (after waking every waiting waker).
  orlix::Expected<void, IoError> run();
  // One wait (at most `timeout_ms`, none: no limit) and the dispatch of its events.
  orlix::Expected<void, orlix::platform::OsError> turn(std::optional<int> timeout_ms);
  // Ends `run` (the process-wide reactor is never stopped).
  void stop();

  // Stores `waker` for the directions of `interest` (replacing a waker stored before) and arms the socket for
  // every direction that has a waker. Fails when the poller refuses the socket, or with the error of a failed
  // wait once the reactor has stopped on one.
  orlix::Expected<void, orlix::platform::OsError> register_waker(int fd, orlix::platform::Interest interest,
                                                                 const Waker& waker);
  // Forgets the socket and removes it from the poller; wakes its wakers. Safe for a socket never registered.
  void deregister(int fd);

  const ReactorStats& stats() const noexcept { return stats_; }
  // Observation, for tests.
  std::size_t registration_count();
  bool has_registration(int fd);
  std::uint64_t event_count(int fd);
  int poller_fd_for_testing() const noexcept { return epoll_.fd(); }

 private:
  Reactor(orlix::platform::Epoll epoll, orlix::platform::WakeFd wake) noexcept
      : epoll_(std::move(epoll)), wake_(std::move(wake)) {}
  void fail(orlix::platform::OsError error);

  static constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};

  orlix::platform::Epoll epoll_;
  orlix::platform::WakeFd wake_;
  std::atomic<bool> running_{false};
  detail::RawLock lock_;  // guards registrations_ and failure_
  std::unordered_map<int, IoRegistration> registrations_;
  std::optional<orlix::platform::OsError> failure_;
  ReactorStats stats_;
};

// One non-blocking send or receive on a socket: ready with the byte count (0 at the end of a stream for a
// receive) or an error; on "would block" the context's waker is registered with the process-wide reactor for
// writability or readability and the result is pending. Without a reactor the waker is woken at once and the
// processor yielded, so the caller polls again. At most 2,147,483,647 bytes move per call.
Poll<orlix::Expected<std::size_t, IoError>> poll_send(const orlix::platform::Socket& socket,
                                                      std::span<const std::byte> bytes, Context& cx);
Poll<orlix::Expected<std::size_t, IoError>> poll_recv(const orlix::platform::Socket& socket,
                                                      std::span<std::byte> buffer, Context& cx);

// The would-block step shared by every socket operation: registers `cx.waker` for `interest` on the socket with
// the process-wide reactor. Returns the error to complete with when registering failed; none means pending.
std::optional<IoError> wait_for_readiness(const orlix::platform::Socket& socket, orlix::platform::Interest interest,
                                          Context& cx);

}  // namespace palvar
