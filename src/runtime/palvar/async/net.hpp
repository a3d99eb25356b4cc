// Asynchronous TCP: the listener that accepts connections under a limit, and the stream of a connection.
//
// Data model:
//   - `TcpListener`: a non-blocking listening socket, the limit on open connections (1000 by default), the
//     TCP_NODELAY value given to accepted sockets (on by default), shared `ListenerStats` and a shared
//     `ConnectionRegistry`.
//   - `ListenerStats`: connections accepted, connections open, bytes received, bytes sent.
//   - `ConnectionRegistry`: one `ConnectionStats` record per open accepted connection (id, peer, byte counts,
//     creation and last activity), the accepts in progress that hold a slot under the limit (`reserved`), and
//     the next connection id (from 0, one per registered connection).
//   - `TcpStream`: a connected non-blocking socket, its peer, its byte counters, and for an accepted stream its
//     connection id and the listener's shared stats and registry (it leaves the registry when dropped).
//
// A connection counts against the limit from the moment its accept reserves a slot until its stream is dropped:
// first as a reservation, then as a registry record; reservations plus records never exceed the limit.
//
// Every socket here leaves the reactor before it is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/expected.hpp"
#include "platform/socket.hpp"
#include "runtime/palvar/async/io_error.hpp"
#include "runtime/palvar/async/waker.hpp"
#include "runtime/palvar/detail/raw_lock.hpp"

namespace palvar {

struct ListenerStats {
  std::atomic<std::uint64_t> connections_accepted{0};
  std::atomic<std::uint64_t> connections_open{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> bytes_sent{0};
};

struct ConnectionStats {
  std::uint64_t id = 0;
  orlix::platform::SocketAddr peer;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t created_ns = 0;
  std::uint64_t last_activity_ns = 0;
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(std::optional<std::uint64_t> limit) : limit_(limit) {}

  // Whether a new connection may start; records a reservation when a limit applies.
  bool try_reserve();
  // Gives a reservation back (an accept that failed or was dropped).
  void release_reservation() noexcept;
  // Records an accepted connection (its reservation becomes the record); returns its id.
  std::uint64_t register_connection(const orlix::platform::SocketAddr& peer);
  bool remove(std::uint64_t id);
  void record_io(std::uint64_t id, std::uint64_t received, std::uint64_t sent);

  std::optional<std::uint64_t> limit() const noexcept { return limit_; }
  std::uint64_t reserved() const noexcept { return reserved_.load(std::memory_order_acquire); }
  std::size_t open_count();
  std::optional<ConnectionStats> stats_of(std::uint64_t id);

 private:
  std::optional<std::uint64_t> limit_;
  detail::RawLock lock_;
  std::unordered_map<std::uint64_t, ConnectionStats> connections_;
  std::atomic<std::uint64_t> reserved_{0};
  std::atomic<std::uint64_t> next_id_{0};
};

class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(TcpStream&& o) noexcept { *this = std::move(o); }
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  // Leaves the registry (one connection fewer open), leaves the reactor, closes the socket.
  ~TcpStream();

  // One non-blocking receive / send of at most 2,147,483,647 bytes; 0 received means the end of the stream. On
  // "would block" the context's waker waits with the reactor and the result is pending. Completed chunks are
  // added to the stream's counters (and, for an accepted stream, to its listener's). One thread may read while
  // another writes.
  Poll<orlix::Expected<std::size_t, IoError>> poll_read(std::span<std::byte> buffer, Context& cx);
  Poll<orlix::Expected<std::size_t, IoError>> poll_write(std::span<const std::byte> bytes, Context& cx);

  // Ends both directions now: the peer reads the end of the stream, and this side's waits end with it.
  void shutdown() noexcept;

  const orlix::platform::Socket& socket() const noexcept { return socket_; }
  const orlix::platform::SocketAddr& peer() const noexcept { return peer_; }
  std::optional<std::uint64_t> connection_id() const noexcept { return id_; }
  std::uint64_t bytes_received() const noexcept { return received_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_sent() const noexcept { return sent_.load(std::memory_order_relaxed); }
  bool valid() const noexcept { return socket_.valid(); }

  // A connected stream over an open socket (not counted by any listener).
  static TcpStream from_connected(orlix::platform::Socket socket, orlix::platform::SocketAddr peer);

 private:
  friend class AcceptStep;
  void close() noexcept;
  void count(std::uint64_t received, std::uint64_t sent) noexcept;

  std::optional<std::uint64_t> id_;
  orlix::platform::Socket socket_;
  std::shared_ptr<ListenerStats> stats_;
  std::shared_ptr<ConnectionRegistry> registry_;
  orlix::platform::SocketAddr peer_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> sent_{0};
};

class TcpListener;

// The accept future: reserves a slot under the limit on its first poll, then accepts one connection.
class AcceptStep {
 public:
  explicit AcceptStep(TcpListener& listener) noexcept : listener_(&listener) {}
  AcceptStep(AcceptStep&& o) noexcept
      : listener_(o.listener_), reserved_(std::exchange(o.reserved_, false)), started_(o.started_) {}
  AcceptStep(const AcceptStep&) = delete;
  // A pending accept that is dropped gives its reservation back.
  ~AcceptStep();

  Poll<orlix::Expected<std::pair<TcpStream, orlix::platform::SocketAddr>, IoError>> poll(Context& cx);

 private:
  TcpListener* listener_;
  bool reserved_ = false;
  bool started_ = false;
};

class TcpListener {
 public:
  static constexpr std::uint64_t kDefaultMaxConnections = 1000;
  static constexpr int kBacklog = 128;

  // Resolves `address` ("host:port"; numeric addresses directly) and binds to its first address: error kind
  // InvalidInput "Could not resolve address" when nothing resolves, else the resolver's or the socket's error.
  static orlix::Expected<TcpListener, IoError> bind(std::string_view address);

  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&&) noexcept = default;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  AcceptStep accept() noexcept { return AcceptStep(*this); }
  orlix::Expected<orlix::platform::SocketAddr, orlix::platform::OsError> local_addr() const;

  const orlix::platform::Socket& socket() const noexcept { return socket_; }
  const std::shared_ptr<ListenerStats>& stats() const noexcept { return stats_; }
  const std::shared_ptr<ConnectionRegistry>& registry() const noexcept { return registry_; }
  bool no_delay() const noexcept { return no_delay_; }

 private:
  friend class AcceptStep;
  TcpListener() = default;

  std::optional<std::uint64_t> max_connections_ = kDefaultMaxConnections;
  bool no_delay_ = true;
  orlix::platform::Socket socket_;
  std::shared_ptr<ListenerStats> stats_;
  std::shared_ptr<ConnectionRegistry> registry_;
};

// The connect future: resolves `address`, starts a non-blocking connection to its first address (bound first to
// `from` when given) and completes when the system reports the outcome.
class ConnectStep {
 public:
  explicit ConnectStep(std::string address, std::optional<orlix::platform::SocketAddr> from = std::nullopt)
      : address_(std::move(address)), from_(from) {}
  ConnectStep(ConnectStep&&) noexcept = default;
  ConnectStep(const ConnectStep&) = delete;
  ~ConnectStep();

  Poll<orlix::Expected<TcpStream, IoError>> poll(Context& cx);

 private:
  std::string address_;
  std::optional<orlix::platform::SocketAddr> from_;
  orlix::platform::Socket socket_;  // while the connection is in progress
  orlix::platform::SocketAddr to_;
};

// Resolves "host:port" to its first address: InvalidInput "Could not resolve address" when there is none.
orlix::Expected<orlix::platform::SocketAddr, IoError> resolve_first(std::string_view address);

}  // namespace palvar
