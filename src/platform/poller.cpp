#include "platform/poller.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace orlix::platform {
namespace {

std::uint32_t epoll_bits(Interest interest) {
  std::uint32_t bits = EPOLLONESHOT;
  if (interest.read) bits |= EPOLLIN | EPOLLRDHUP;
  if (interest.write) bits |= EPOLLOUT;
  return bits;
}

Expected<void, OsError> ctl(int epfd, int op, int fd, std::uint64_t token, Interest interest) {
  epoll_event ev{};
  ev.events = epoll_bits(interest);
  ev.data.u64 = token;
  if (::epoll_ctl(epfd, op, fd, &ev) != 0) return Unexpected(OsError::last());
  return {};
}

}  // namespace

Expected<Epoll, OsError> Epoll::create() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return Unexpected(OsError::last());
  return Epoll(fd);
}

Epoll::Epoll(Epoll&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Epoll& Epoll::operator=(Epoll&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Epoll::~Epoll() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<void, OsError> Epoll::add(int fd, std::uint64_t token, Interest interest) {
  return ctl(fd_, EPOLL_CTL_ADD, fd, token, interest);
}

Expected<void, OsError> Epoll::rearm(int fd, std::uint64_t token, Interest interest) {
  return ctl(fd_, EPOLL_CTL_MOD, fd, token, interest);
}

Expected<void, OsError> Epoll::remove(int fd) {
  epoll_event ev{};  // ignored, but old kernels want a non-null pointer
  if (::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, &ev) != 0) return Unexpected(OsError::last());
  return {};
}

Expected<std::size_t, OsError> Epoll::wait(std::span<PollEvent> out, std::optional<int> timeout_ms) {
  epoll_event events[64];
  const int max = static_cast<int>(std::min<std::size_t>(out.size(), 64));
  int n = ::epoll_wait(fd_, events, max, timeout_ms ? std::max(*timeout_ms, 0) : -1);
  if (n < 0) {
    if (errno == EINTR) return std::size_t{0};
    return Unexpected(OsError::last());
  }
  for (int i = 0; i < n; ++i) {
    const std::uint32_t e = events[i].events;
    PollEvent& pe = out[static_cast<std::size_t>(i)];
    pe.token = events[i].data.u64;
    pe.error = (e & EPOLLERR) != 0;
    pe.hangup = (e & (EPOLLHUP | EPOLLRDHUP)) != 0;
    pe.readable = (e & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
    pe.writable = (e & EPOLLOUT) != 0;
  }
  return static_cast<std::size_t>(n);
}

Expected<WakeFd, OsError> WakeFd::create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Unexpected(OsError::last());
  return WakeFd(fd);
}

WakeFd::WakeFd(WakeFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

WakeFd& WakeFd::operator=(WakeFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::signal() noexcept {
  std::uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(fd_, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

std::uint64_t WakeFd::drain() noexcept {
  std::uint64_t count = 0;
  ssize_t rc;
  do {
    rc = ::read(fd_, &count, sizeof count);
  } while (rc < 0 && errno == EINTR);
  return rc == sizeof count ? count : 0;
}

}  // namespace orlix::platform
