#include "runtime/palvar/async/net.hpp"

#include <cerrno>

#include "platform/clock.hpp"
#include "runtime/palvar/async/reactor.hpp"

namespace palvar {

namespace pf = orlix::platform;

namespace {

// Takes a descriptor out of the reactor before it is closed, so that a later socket reusing the number starts
// from a clean registration.
void leave_reactor(const pf::Socket& socket) noexcept {
  if (!socket.valid()) return;
  if (Reactor* r = Reactor::global()) r->deregister(socket.fd());
}

// A connection towards a local port that nobody listens on can meet itself: when the source port happens to be
// the destination port, the two ends of the attempt join. That socket reaches no peer, so it counts as refused.
orlix::Expected<TcpStream, IoError> finished_connection(pf::Socket socket, const pf::SocketAddr& to) {
  auto local = pf::local_addr(socket);
  auto peer = pf::peer_addr(socket);
  if (local && peer && *local == *peer) return orlix::Unexpected(IoError::os(pf::OsError{ECONNREFUSED}));
  return TcpStream::from_connected(std::move(socket), to);
}

}  // namespace

orlix::Expected<pf::SocketAddr, IoError> resolve_first(std::string_view address) {
  auto resolved = pf::resolve(address);
  if (!resolved) {
    const pf::ResolveError& e = resolved.error();
    if (e.code == 0 || e.os.code != 0) return orlix::Unexpected(IoError::os(e.os));
    return orlix::Unexpected(IoError::make(IoError::Kind::Other, e.text));
  }
  if (resolved->empty()) {
    return orlix::Unexpected(IoError::make(IoError::Kind::InvalidInput, "Could not resolve address"));
  }
  return resolved->front();
}

// ---- ConnectionRegistry ---------------------------------------------------------------------------------------

bool ConnectionRegistry::try_reserve() {
  if (!limit_) return true;
  detail::RawLockGuard g(lock_);
  const std::uint64_t in_use = reserved_.load(std::memory_order_relaxed) + connections_.size();
  if (in_use >= *limit_) return false;
  reserved_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void ConnectionRegistry::release_reservation() noexcept {
  if (!limit_) return;
  detail::RawLockGuard g(lock_);
  reserved_.fetch_sub(1, std::memory_order_acq_rel);
}

std::uint64_t ConnectionRegistry::register_connection(const pf::SocketAddr& peer) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t now = pf::monotonic_ns();
  detail::RawLockGuard g(lock_);
  connections_[id] = ConnectionStats{id, peer, 0, 0, now, now};
  // The reservation turns into the record in one step under the lock, so the two never count twice or not at all.
  if (limit_) reserved_.fetch_sub(1, std::memory_order_acq_rel);
  return id;
}

bool ConnectionRegistry::remove(std::uint64_t id) {
  detail::RawLockGuard g(lock_);
  return connections_.erase(id) != 0;
}

void ConnectionRegistry::record_io(std::uint64_t id, std::uint64_t received, std::uint64_t sent) {
  const std::uint64_t now = pf::monotonic_ns();
  detail::RawLockGuard g(lock_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  it->second.bytes_received += received;
  it->second.bytes_sent += sent;
  it->second.last_activity_ns = now;
}

std::size_t ConnectionRegistry::open_count() {
  detail::RawLockGuard g(lock_);
  return connections_.size();
}

std::optional<ConnectionStats> ConnectionRegistry::stats_of(std::uint64_t id) {
  detail::RawLockGuard g(lock_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  return it->second;
}

// ---- TcpStream ------------------------------------------------------------------------------------------------

TcpStream TcpStream::from_connected(pf::Socket socket, pf::SocketAddr peer) {
  TcpStream s;
  s.socket_ = std::move(socket);
  s.peer_ = peer;
  return s;
}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    close();
    id_ = std::exchange(o.id_, std::nullopt);
    socket_ = std::move(o.socket_);
    stats_ = std::move(o.stats_);
    registry_ = std::move(o.registry_);
    peer_ = o.peer_;
    received_.store(o.received_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    sent_.store(o.sent_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() noexcept {
  if (id_ && registry_ && registry_->remove(*id_) && stats_) {
    stats_->connections_open.fetch_sub(1, std::memory_order_acq_rel);
  }
  id_.reset();
  leave_reactor(socket_);
  socket_.close();
  stats_.reset();
  registry_.reset();
}

void TcpStream::shutdown() noexcept {
  if (socket_.valid()) (void)pf::shutdown_socket(socket_);
}

void TcpStream::count(std::uint64_t received, std::uint64_t sent) noexcept {
  // A reader and a writer may drive one stream from two threads: each touches only its own counter.
  if (received != 0) received_.fetch_add(received, std::memory_order_relaxed);
  if (sent != 0) sent_.fetch_add(sent, std::memory_order_relaxed);
  if (stats_) {
    if (received != 0) stats_->bytes_received.fetch_add(received, std::memory_order_relaxed);
    if (sent != 0) stats_->bytes_sent.fetch_add(sent, std::memory_order_relaxed);
  }
  if (id_ && registry_) registry_->record_io(*id_, received, sent);
}

Poll<orlix::Expected<std::size_t, IoError>> TcpStream::poll_read(std::span<std::byte> buffer, Context& cx) {
  auto r = poll_recv(socket_, buffer, cx);
  if (r && r->has_value()) count(**r, 0);
  return r;
}

Poll<orlix::Expected<std::size_t, IoError>> TcpStream::poll_write(std::span<const std::byte> bytes, Context& cx) {
  auto r = poll_send(socket_, bytes, cx);
  if (r && r->has_value()) count(0, **r);
  return r;
}

// ---- TcpListener ----------------------------------------------------------------------------------------------

orlix::Expected<TcpListener, IoError> TcpListener::bind(std::string_view address) {
  auto addr = resolve_first(address);
  if (!addr) return orlix::Unexpected(addr.error());
  auto socket = pf::tcp_listen(*addr, kBacklog);
  if (!socket) return orlix::Unexpected(IoError::os(socket.error()));
  TcpListener l;
  l.socket_ = std::move(*socket);
  l.stats_ = std::make_shared<ListenerStats>();
  l.registry_ = std::make_shared<ConnectionRegistry>(l.max_connections_);
  return l;
}

TcpListener::~TcpListener() {
  leave_reactor(socket_);
  socket_.close();
}

orlix::Expected<pf::SocketAddr, pf::OsError> TcpListener::local_addr() const { return pf::local_addr(socket_); }

// ---- AcceptStep -----------------------------------------------------------------------------------------------

AcceptStep::~AcceptStep() {
  if (reserved_) listener_->registry_->release_reservation();
}

Poll<orlix::Expected<std::pair<TcpStream, pf::SocketAddr>, IoError>> AcceptStep::poll(Context& cx) {
  using Out = orlix::Expected<std::pair<TcpStream, pf::SocketAddr>, IoError>;
  TcpListener& l = *listener_;
  if (!started_) {
    started_ = true;
    if (!l.registry_->try_reserve()) {
      return Out(orlix::Unexpected(IoError::make(IoError::Kind::WouldBlock, "Connection limit reached")));
    }
    reserved_ = l.registry_->limit().has_value();
  }
  auto accepted = pf::tcp_accept(l.socket_);
  if (!accepted) {
    if (accepted.error().code == EAGAIN) {
      if (auto failed = wait_for_readiness(l.socket_, pf::Interest{true, false}, cx)) {
        if (std::exchange(reserved_, false)) l.registry_->release_reservation();
        return Out(orlix::Unexpected(std::move(*failed)));
      }
      return std::nullopt;
    }
    if (std::exchange(reserved_, false)) l.registry_->release_reservation();
    return Out(orlix::Unexpected(IoError::os(accepted.error())));
  }
  if (auto nd = pf::set_nodelay(accepted->socket, l.no_delay_); !nd) {
    if (std::exchange(reserved_, false)) l.registry_->release_reservation();
    return Out(orlix::Unexpected(IoError::os(nd.error())));
  }
  TcpStream s;
  s.socket_ = std::move(accepted->socket);
  s.peer_ = accepted->peer;
  s.stats_ = l.stats_;
  s.registry_ = l.registry_;
  l.stats_->connections_accepted.fetch_add(1, std::memory_order_relaxed);
  l.stats_->connections_open.fetch_add(1, std::memory_order_relaxed);
  s.id_ = l.registry_->register_connection(accepted->peer);
  reserved_ = false;  // became the record
  return Out(std::pair<TcpStream, pf::SocketAddr>(std::move(s), accepted->peer));
}

// ---- ConnectStep ----------------------------------------------------------------------------------------------

ConnectStep::~ConnectStep() {
  leave_reactor(socket_);
  socket_.close();
}

Poll<orlix::Expected<TcpStream, IoError>> ConnectStep::poll(Context& cx) {
  using Out = orlix::Expected<TcpStream, IoError>;
  if (!socket_.valid()) {
    auto to = resolve_first(address_);
    if (!to) return Out(orlix::Unexpected(to.error()));
    to_ = *to;
    auto started = pf::tcp_connect_start(to_, from_ ? &*from_ : nullptr);
    if (!started) return Out(orlix::Unexpected(IoError::os(started.error())));
    socket_ = std::move(started->socket);
    if (!started->in_progress) return finished_connection(std::move(socket_), to_);
  } else {
    // Woken for writability (or an error): the outcome is in the socket's pending error.
    auto outcome = pf::take_socket_error(socket_);
    if (!outcome) {
      leave_reactor(socket_);
      socket_.close();
      return Out(orlix::Unexpected(IoError::os(outcome.error())));
    }
    if (pf::peer_addr(socket_)) {
      leave_reactor(socket_);
      return finished_connection(std::move(socket_), to_);
    }
  }
  if (auto failed = wait_for_readiness(socket_, pf::Interest{false, true}, cx)) {
    leave_reactor(socket_);
    socket_.close();
    return Out(orlix::Unexpected(std::move(*failed)));
  }
  return std::nullopt;
}

}  // namespace palvar
