// TCP sockets for the runtime's asynchronous network layer.
//
// Every socket made here is non-blocking and close-on-exec from the moment it exists (the flags are given to the
// creating call, so no other thread can ever see it blocking or inherit it across exec), and no send ever raises
// SIGPIPE: a write to a connection the peer has closed fails with EPIPE instead.
//
// Addresses are IPv4 or IPv6 socket addresses with a port. `SocketAddr::parse` reads only the numeric standard
// notation ("127.0.0.1:8080", "[::1]:8080", "[fe80::1%2]:8080"); `resolve` also goes through the system resolver
// for host names. Neither opens a socket.
//
// Fallible calls return the errno of the failed system call. "Would block" is EAGAIN (EWOULDBLOCK is the same
// number on Linux); callers wait for readiness with the poller (poller.hpp) and try again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/os_error.hpp"

namespace orlix::platform {

class SocketAddr {
 public:
  SocketAddr() = default;  // the IPv4 address 0.0.0.0:0

  // Strict numeric parse; fails on host names, missing or out-of-range ports, octets with leading zeros, an
  // IPv6 address without brackets and a non-numeric scope.
  static Expected<SocketAddr, std::string> parse(std::string_view text);
  static SocketAddr ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept;
  static SocketAddr ipv6(std::array<std::uint8_t, 16> bytes, std::uint16_t port, std::uint32_t scope = 0) noexcept;

  bool is_ipv4() const noexcept { return family_ == kIpv4; }
  std::uint16_t port() const noexcept;
  SocketAddr with_port(std::uint16_t port) const noexcept;
  // The address bytes, 4 or 16 of them.
  std::span<const std::uint8_t> ip_bytes() const noexcept;

  // Whether two addresses name the same host address, ports ignored; an IPv4-mapped IPv6 address
  // (::ffff:a.b.c.d) equals its IPv4 form.
  bool same_ip(const SocketAddr& other) const noexcept;
  bool is_loopback() const noexcept;
  bool is_unspecified() const noexcept;

  // "a.b.c.d:port" or "[v6]:port" ("[v6%scope]:port" with a scope id).
  std::string to_string() const;

  // The system's socket-address record (sockaddr_in or sockaddr_in6) and its length, for the calls below.
  const void* raw() const noexcept { return storage_.data(); }
  std::uint32_t raw_len() const noexcept;
  // Reads a record the system filled in; false for a family other than IPv4 and IPv6.
  bool assign_raw(const void* raw, std::uint32_t len) noexcept;

  friend bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept;

 private:
  static constexpr std::uint16_t kIpv4 = 2;   // AF_INET
  static constexpr std::uint16_t kIpv6 = 10;  // AF_INET6
  std::uint16_t family_ = kIpv4;
  alignas(8) std::array<std::uint8_t, 28> storage_ = {2, 0};  // sockaddr_in6 is the larger record
};

// Failure of `resolve`: the resolver's own code and text, or an errno.
struct ResolveError {
  int code = 0;  // EAI_* of the resolver; 0 with `os` set for a system error
  OsError os{};
  std::string text;
};

// All socket addresses of "host:port" or "[host]:port": numeric texts directly, host names through the system
// resolver, in the resolver's order. The port must be decimal. An empty list is not an error here.
Expected<std::vector<SocketAddr>, ResolveError> resolve(std::string_view host_port);

// An owned socket descriptor; closing is the destructor's job (or `close`).
class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void close() noexcept;

 private:
  int fd_ = -1;
};

// A listening TCP socket bound to `addr` (SO_REUSEADDR on, as servers expect), with the given backlog.
Expected<Socket, OsError> tcp_listen(const SocketAddr& addr, int backlog);

struct Accepted {
  Socket socket;
  SocketAddr peer;
};
// Takes one pending connection; EAGAIN when none is pending. The new socket is non-blocking and close-on-exec.
Expected<Accepted, OsError> tcp_accept(const Socket& listener);

struct Connecting {
  Socket socket;
  bool in_progress = false;  // the connection completes later: wait for writability, then `take_socket_error`
};
// Starts a connection to `to`. With `from` given, the socket is first bound to it (port 0 lets the system pick).
Expected<Connecting, OsError> tcp_connect_start(const SocketAddr& to, const SocketAddr* from = nullptr);

// The pending error of a socket (SO_ERROR), cleared by reading it; success when there is none. This is how the
// outcome of a connection that was in progress is learnt.
Expected<void, OsError> take_socket_error(const Socket& socket);

// One send of at most 2,147,483,647 bytes; the count sent. Never raises SIGPIPE (EPIPE instead).
Expected<std::size_t, OsError> socket_send(const Socket& socket, std::span<const std::byte> bytes);
// One receive of at most 2,147,483,647 bytes; the count received, 0 at the end of the stream.
Expected<std::size_t, OsError> socket_recv(const Socket& socket, std::span<std::byte> buffer);

// Largest byte count of one send or receive.
inline constexpr std::size_t kMaxIoChunk = 2'147'483'647;

Expected<void, OsError> set_nodelay(const Socket& socket, bool on);
Expected<bool, OsError> nodelay(const Socket& socket);
Expected<SocketAddr, OsError> local_addr(const Socket& socket);
Expected<SocketAddr, OsError> peer_addr(const Socket& socket);
// Ends both directions of a connection at once (the peer reads end of stream, its sends fail); the descriptor
// stays open until closed.
Expected<void, OsError> shutdown_socket(const Socket& socket);

// How many more descriptors (sockets among them) the process can open now: the free numbers below its soft limit
// on open descriptors, as /proc/self/fd lists the open ones. UINT64_MAX when there is no limit. Errors: the errno
// of reading the limit or the list.
Expected<std::uint64_t, OsError> free_descriptor_count();

}  // namespace orlix::platform
