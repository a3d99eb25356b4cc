#include "runtime/palvar/async/reactor.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace palvar {

namespace pf = orlix::platform;

orlix::Expected<std::shared_ptr<Reactor>, pf::OsError> Reactor::create() {
  auto epoll = pf::Epoll::create();
  if (!epoll) return orlix::Unexpected(epoll.error());
  auto wake = pf::WakeFd::create();
  if (!wake) return orlix::Unexpected(wake.error());
  if (auto added = epoll->add(wake->fd(), kWakeToken, pf::Interest{true, false}); !added) {
    return orlix::Unexpected(added.error());
  }
  return std::shared_ptr<Reactor>(new Reactor(std::move(*epoll), std::move(*wake)));
}

Reactor* Reactor::global() {
  static std::shared_ptr<Reactor> reactor = [] {
    auto created = Reactor::create();
    if (!created) return std::shared_ptr<Reactor>();
    std::shared_ptr<Reactor> r = std::move(*created);
    // The thread holds its own reference; it drops it if the reactor ever ends (a failed wait).
    auto started = pf::spawn_detached_thread("palvar-global-reactor", 0, [r]() mutable {
      (void)r->run();
      r.reset();
    });
    if (!started) return std::shared_ptr<Reactor>();
    return r;
  }();
  return reactor.get();
}

orlix::Expected<void, IoError> Reactor::run() {
  std::uint64_t unset = 0;
  const std::uint64_t now = pf::monotonic_ns() | 1;  // never 0, which means "not started"
  if (!stats_.started_at_ns.compare_exchange_strong(unset, now, std::memory_order_acq_rel)) {
    return orlix::Unexpected(IoError::make(IoError::Kind::Other, "Reactor already started"));
  }
  running_.store(true, std::memory_order_release);
  while (running_.load(std::memory_order_acquire)) {
    // No time limit: the reactor sleeps until a socket is ready or `stop` signals the wake-up descriptor.
    if (auto t = turn(std::nullopt); !t) {
      fail(t.error());
      return orlix::Unexpected(IoError::os(t.error()));
    }
  }
  return {};
}

void Reactor::stop() {
  running_.store(false, std::memory_order_release);
  wake_.signal();
}

orlix::Expected<void, pf::OsError> Reactor::turn(std::optional<int> timeout_ms) {
  const std::uint64_t start = pf::monotonic_ns();
  pf::PollEvent events[64];
  auto n = epoll_.wait(events, timeout_ms);
  if (!n) return orlix::Unexpected(n.error());
  stats_.turns.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < *n; ++i) {
    const pf::PollEvent& ev = events[i];
    if (ev.token == kWakeToken) {
      wake_.drain();
      (void)epoll_.rearm(wake_.fd(), kWakeToken, pf::Interest{true, false});
      continue;
    }
    const int fd = static_cast<int>(ev.token);
    std::optional<Waker> reader, writer;
    {
      detail::RawLockGuard g(lock_);
      auto it = registrations_.find(fd);
      if (it != registrations_.end()) {
        IoRegistration& r = it->second;
        ++r.events;
        if (ev.readable || ev.error || ev.hangup) reader = std::exchange(r.read_waker, std::nullopt);
        if (ev.writable || ev.error || ev.hangup) writer = std::exchange(r.write_waker, std::nullopt);
        // The event disarmed the socket; a direction whose waker still waits is armed again.
        pf::Interest still{r.read_waker.has_value(), r.write_waker.has_value()};
        if (!still.empty()) (void)epoll_.rearm(fd, ev.token, still);
      }
    }
    stats_.events.fetch_add(1, std::memory_order_relaxed);
    if (reader) std::move(*reader).wake();
    if (writer) std::move(*writer).wake();
  }
  const std::uint64_t end = pf::monotonic_ns();
  stats_.last_poll_ns.store(end >= start ? end - start : 0, std::memory_order_relaxed);
  return {};
}

void Reactor::fail(pf::OsError error) {
  std::vector<Waker> waiting;
  {
    detail::RawLockGuard g(lock_);
    failure_ = error;
    for (auto& [fd, r] : registrations_) {
      if (r.read_waker) waiting.push_back(std::move(*r.read_waker));
      if (r.write_waker) waiting.push_back(std::move(*r.write_waker));
      r.read_waker.reset();
      r.write_waker.reset();
    }
  }
  for (Waker& w : waiting) std::move(w).wake();
}

orlix::Expected<void, pf::OsError> Reactor::register_waker(int fd, pf::Interest interest, const Waker& waker) {
  detail::RawLockGuard g(lock_);
  if (failure_) return orlix::Unexpected(*failure_);
  auto [it, inserted] = registrations_.try_emplace(fd);
  IoRegistration& r = it->second;
  if (inserted) {
    r.created_ns = pf::monotonic_ns();
    const std::uint64_t size = registrations_.size();
    std::uint64_t peak = stats_.peak_registrations.load(std::memory_order_relaxed);
    while (size > peak && !stats_.peak_registrations.compare_exchange_weak(peak, size, std::memory_order_relaxed)) {
    }
  }
  if (interest.read) r.read_waker = waker;
  if (interest.write) r.write_waker = waker;
  const pf::Interest armed{r.read_waker.has_value(), r.write_waker.has_value()};
  const std::uint64_t token = static_cast<std::uint64_t>(fd);
  auto done = r.in_poller ? epoll_.rearm(fd, token, armed) : epoll_.add(fd, token, armed);
  // A descriptor number can outlive what the set knows of it: closing a socket that was never deregistered
  // drops it from the set, and a new socket may reuse the number. Either way, try the other operation.
  if (!done && done.error().code == (r.in_poller ? ENOENT : EEXIST)) {
    done = r.in_poller ? epoll_.add(fd, token, armed) : epoll_.rearm(fd, token, armed);
  }
  if (!done) {
    registrations_.erase(it);
    return orlix::Unexpected(done.error());
  }
  r.in_poller = true;
  return {};
}

void Reactor::deregister(int fd) {
  std::optional<Waker> reader, writer;
  {
    detail::RawLockGuard g(lock_);
    auto it = registrations_.find(fd);
    if (it == registrations_.end()) return;
    reader = std::move(it->second.read_waker);
    writer = std::move(it->second.write_waker);
    if (it->second.in_poller) (void)epoll_.remove(fd);
    registrations_.erase(it);
  }
  if (reader) std::move(*reader).wake();
  if (writer) std::move(*writer).wake();
}

std::size_t Reactor::registration_count() {
  detail::RawLockGuard g(lock_);
  return registrations_.size();
}

bool Reactor::has_registration(int fd) {
  detail::RawLockGuard g(lock_);
  return registrations_.count(fd) != 0;
}

std::uint64_t Reactor::event_count(int fd) {
  detail::RawLockGuard g(lock_);
  auto it = registrations_.find(fd);
  return it == registrations_.end() ? 0 : it->second.events;
}

// ---- socket wrappers ------------------------------------------------------------------------------------------

std::optional<IoError> wait_for_readiness(const pf::Socket& socket, pf::Interest interest, Context& cx) {
  if (Reactor* reactor = Reactor::global()) {
    if (auto r = reactor->register_waker(socket.fd(), interest, cx.waker); !r) return IoError::os(r.error());
    return std::nullopt;
  }
  cx.waker.wake_by_ref();
  pf::yield_now();
  return std::nullopt;
}

namespace {

template <class Op>
Poll<orlix::Expected<std::size_t, IoError>> poll_io(const pf::Socket& socket, pf::Interest interest, Context& cx,
                                                    Op op) {
  auto r = op();
  if (r) return orlix::Expected<std::size_t, IoError>(*r);
  if (r.error().code == ESHUTDOWN) return orlix::Expected<std::size_t, IoError>(std::size_t{0});
  if (r.error().code != EAGAIN) return orlix::Expected<std::size_t, IoError>(orlix::Unexpected(IoError::os(r.error())));
  if (auto failed = wait_for_readiness(socket, interest, cx)) {
    return orlix::Expected<std::size_t, IoError>(orlix::Unexpected(std::move(*failed)));
  }
  return std::nullopt;
}

}  // namespace

Poll<orlix::Expected<std::size_t, IoError>> poll_send(const pf::Socket& socket, std::span<const std::byte> bytes,
                                                      Context& cx) {
  return poll_io(socket, pf::Interest{false, true}, cx, [&] { return pf::socket_send(socket, bytes); });
}

Poll<orlix::Expected<std::size_t, IoError>> poll_recv(const pf::Socket& socket, std::span<std::byte> buffer,
                                                      Context& cx) {
  return poll_io(socket, pf::Interest{true, false}, cx, [&] { return pf::socket_recv(socket, buffer); });
}

}  // namespace palvar
