#include "dist/tcp/mesh.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "dist/tcp/transport.hpp"
#include "dist/interrupt.hpp"
#include "platform/clock.hpp"
#include "platform/futex.hpp"
#include "platform/thread.hpp"

namespace orlix::dist {

namespace pf = orlix::platform;
using palvar::IoError;

namespace {

constexpr std::uint64_t kFirstPauseNs = 5'000'000;
constexpr std::uint64_t kPauseGrowthLimitNs = 500'000'000;

[[noreturn]] void unexpected(const std::string& what) {
  orlix::invariant_failure(std::string(kUnexpectedError) + ": " + what);
}

std::array<std::byte, 8> announcement(std::uint64_t rank) {
  std::array<std::byte, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::byte>((rank >> (8 * i)) & 0xff);
  return bytes;
}

std::uint64_t decode_rank(const std::array<std::byte, 8>& bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint64_t>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

// Connects to one higher rank and writes the announcement, retrying while the peer is not reachable, until the
// handshake limit for that peer has passed.
palvar::TcpStream mesh_connect_retry(const std::string& address, std::uint64_t rank, std::uint64_t peer,
                                     std::uint64_t& pause_ns, const std::optional<pf::SocketAddr>& from,
                                     const MeshTimeouts& timeouts, palvar::CancelToken* cancel) {
  const std::uint64_t deadline = pf::monotonic_ns() + timeouts.handshake_ns;
  std::string last_error = "no attempt finished";
  const std::array<std::byte, 8> ann = announcement(rank);
  while (true) {
    if (pf::monotonic_ns() >= deadline) {
      orlix::invariant_failure("rank " + std::to_string(rank) + " could not connect to rank " + std::to_string(peer) +
                               " at " + address + " within " + duration_text(timeouts.handshake_ns) + ": " +
                               last_error);
    }
    palvar::ConnectStep connect(address, from);
    auto connected = wait_io(connect, deadline, cancel);
    if (connected) {
      palvar::TcpStream stream = std::move(*connected);
      if (auto nd = pf::set_nodelay(stream.socket(), true); !nd) unexpected(IoError::os(nd.error()).describe());
      auto written = write_all(stream, ann, deadline, timeouts.handshake_ns, cancel);
      if (written) return stream;
      last_error = written.error().describe();
      continue;  // a failed announcement retries at once, the pause unchanged
    }
    last_error = connected.error().describe();
    if (connected.error().kind() == IoError::Kind::TimedOut) continue;  // the deadline check above ends it
    auto pause = palvar::TimerRegistration::after(pause_ns);
    if (wait_until(pause, std::min(deadline, pause.deadline_ns()), cancel) == WaitOutcome::Cancelled) {
      throw_cancelled();
    }
    if (pause_ns < kPauseGrowthLimitNs) pause_ns *= 2;
  }
}

// Whether a connection from `peer` can come from a listed rank at all.
bool from_listed_address(const pf::SocketAddr& peer, std::span<const pf::SocketAddr> addresses) {
  for (const pf::SocketAddr& a : addresses) {
    if (a.is_unspecified() || a.same_ip(peer)) return true;
  }
  return false;
}

}  // namespace

void validate_mesh_args(std::uint64_t rank, std::uint64_t world_size, std::size_t address_count) {
  if (world_size == 0) orlix::invariant_failure("world size must be > 0");
  if (rank >= world_size) orlix::invariant_failure("rank must be less than world size");
  if (address_count != world_size) {
    orlix::equality_failure("addresses list length must match world size", std::to_string(address_count),
                            std::to_string(world_size));
  }
}

std::shared_ptr<palvar::Executor> build_mesh_runtime() {
  auto built = palvar::Executor::with_worker_count(1, 1);
  if (!built) {
    orlix::invariant_failure("failed to initialize dedicated TCP mesh runtime: " + built.error().diagnostic());
  }
  try {
    return std::make_shared<palvar::Executor>(std::move(*built));
  } catch (const std::bad_alloc&) {
    // The handle stays in `built`, which stops and joins its worker as it goes.
    orlix::invariant_failure("failed to initialize dedicated TCP mesh runtime: " +
                             palvar::ExecutorError::resource_exhausted("memory allocation failed").diagnostic());
  }
}

TcpMesh TcpMesh::connect(std::uint64_t rank, std::uint64_t world_size, std::span<const pf::SocketAddr> addresses,
                         MeshTimeouts timeouts) {
  validate_mesh_args(rank, world_size, addresses.size());
  std::shared_ptr<palvar::Executor> runtime = build_mesh_runtime();
  const std::string text = addresses[rank].to_string();
  auto listener = palvar::TcpListener::bind(text);
  if (!listener) {
    orlix::invariant_failure("rank " + std::to_string(rank) + " failed to bind to " + text + ": " +
                             listener.error().describe());
  }
  return mesh_handshake(rank, world_size, addresses, std::move(*listener), std::move(runtime), timeouts);
}

TcpMesh mesh_handshake(std::uint64_t rank, std::uint64_t world_size, std::span<const pf::SocketAddr> addresses,
                       palvar::TcpListener listener, std::shared_ptr<palvar::Executor> runtime,
                       const MeshTimeouts& timeouts, palvar::CancelToken* cancel) {
  validate_mesh_args(rank, world_size, addresses.size());
  TcpMesh mesh;
  mesh.peers_.resize(world_size);
  mesh.rank_ = rank;
  mesh.world_size_ = world_size;
  mesh.timeouts_ = timeouts;

  // Outgoing connections leave from this rank's own address (when it names one and the families agree), so that
  // the peers' address check holds on hosts with several addresses.
  const pf::SocketAddr& own = addresses[rank];
  for (std::uint64_t j = rank + 1; j < world_size; ++j) {
    std::optional<pf::SocketAddr> from;
    if (!own.is_unspecified() && own.is_ipv4() == addresses[j].is_ipv4()) from = own.with_port(0);
    std::uint64_t pause_ns = kFirstPauseNs;
    palvar::TcpStream stream =
        mesh_connect_retry(addresses[j].to_string(), rank, j, pause_ns, from, timeouts, cancel);
    if (mesh.peers_[j]) {
      orlix::invariant_failure("outgoing stream slot already populated for peer " + std::to_string(j));
    }
    mesh.peers_[j] = std::make_unique<PeerSlot>();
    mesh.peers_[j]->stream = std::move(stream);
  }

  std::uint64_t accepted = 0;
  std::uint64_t deadline = pf::monotonic_ns() + timeouts.handshake_ns;
  while (accepted < rank) {
    palvar::AcceptStep accept = listener.accept();
    auto got = wait_io(accept, deadline, cancel);
    if (!got) orlix::invariant_failure("failed to accept connection: " + got.error().describe());
    palvar::TcpStream stream = std::move(got->first);
    const pf::SocketAddr peer = got->second;
    if (auto nd = pf::set_nodelay(stream.socket(), true); !nd) unexpected(IoError::os(nd.error()).describe());
    // A stranger is turned away before it can hold the build up.
    if (!from_listed_address(peer, addresses)) continue;
    std::array<std::byte, 8> bytes{};
    auto read = read_exact(stream, bytes, pf::monotonic_ns() + timeouts.handshake_ns, timeouts.handshake_ns, cancel);
    if (!read) orlix::invariant_failure("failed to read rank from incoming connection: " + read.error().describe());
    const std::uint64_t p = decode_rank(bytes);
    if (p >= rank) orlix::invariant_failure("incoming rank must be less than current rank");
    // A connection that announces a rank listed at another address is an impostor: refused, not counted.
    if (!addresses[p].is_unspecified() && !addresses[p].same_ip(peer)) continue;
    if (mesh.peers_[p]) {
      orlix::invariant_failure("incoming stream slot already populated for peer " + std::to_string(p));
    }
    mesh.peers_[p] = std::make_unique<PeerSlot>();
    mesh.peers_[p]->stream = std::move(stream);
    ++accepted;
    deadline = pf::monotonic_ns() + timeouts.handshake_ns;
  }
  {
    palvar::TcpListener closed = std::move(listener);  // closed here, before the mesh is handed out
  }
  mesh.runtime_ = std::move(runtime);
  return mesh;
}

TcpMesh::~TcpMesh() = default;

bool TcpMesh::has_stream(std::uint64_t peer) const noexcept {
  return peer < peers_.size() && peers_[peer] != nullptr;
}

const palvar::TcpStream* TcpMesh::stream(std::uint64_t peer) const noexcept {
  return has_stream(peer) ? &peers_[peer]->stream : nullptr;
}

namespace {

void check_open(const TcpMesh& mesh) {
  if (mesh.closed()) orlix::invariant_failure("TCP mesh is closed: a call on it was interrupted");
}

PeerSlot& checked_slot(const std::vector<std::unique_ptr<PeerSlot>>& peers, std::uint64_t rank,
                       std::uint64_t world_size, std::uint64_t peer, const char* op) {
  if (peer >= world_size) orlix::invariant_failure(std::string(op) + " peer out of bounds");
  if (peer == rank) orlix::invariant_failure(std::string(op) + " peer must differ from local rank");
  if (!peers[peer]) {
    orlix::invariant_failure(std::string(op) + " stream not established for peer " + std::to_string(peer));
  }
  return *peers[peer];
}

void check_not_poisoned(const PeerSlot& slot) {
  if (slot.lock.poisoned()) unexpected("poisoned lock: an earlier transfer with this peer failed");
}

// Holds a slot's lock for one transfer; a transfer that fails while holding it poisons it.
class SlotGuard {
 public:
  explicit SlotGuard(PeerSlot& slot) : guard_(slot.lock) { check_not_poisoned(slot); }

 private:
  palvar::detail::RawLockGuard guard_;
};

void send_on(PeerSlot& slot, std::span<const std::byte> bytes, std::uint64_t limit_ns) {
  if (bytes.empty()) return;
  auto done = write_all(slot.stream, bytes, std::nullopt, limit_ns, nullptr);
  if (!done) orlix::invariant_failure("failed to send bytes over TCP: " + done.error().describe());
}

void recv_on(PeerSlot& slot, std::span<std::byte> buffer, std::uint64_t limit_ns) {
  if (buffer.empty()) return;
  auto done = read_exact(slot.stream, buffer, std::nullopt, limit_ns, nullptr);
  if (!done) orlix::invariant_failure("failed to receive bytes over TCP: " + done.error().describe());
}

}  // namespace

void TcpMesh::send_bytes(std::uint64_t peer, std::span<const std::byte> bytes) {
  check_open(*this);
  PeerSlot& slot = checked_slot(peers_, rank_, world_size_, peer, "send");
  SlotGuard guard(slot);
  send_on(slot, bytes, timeouts_.transfer_ns);
}

void TcpMesh::recv_bytes(std::uint64_t peer, std::span<std::byte> buffer) {
  check_open(*this);
  PeerSlot& slot = checked_slot(peers_, rank_, world_size_, peer, "recv");
  SlotGuard guard(slot);
  recv_on(slot, buffer, timeouts_.transfer_ns);
}

TcpMesh::Session::Session(TcpMesh& mesh, std::span<const std::uint64_t> peers, const char* op) : mesh_(mesh) {
  check_open(mesh);
  std::vector<std::uint64_t> order(peers.begin(), peers.end());
  std::sort(order.begin(), order.end());
  for (std::uint64_t p : order) checked_slot(mesh.peers_, mesh.rank_, mesh.world_size_, p, op);
  locked_.reserve(order.size());
  try {
    for (std::uint64_t p : order) {
      PeerSlot& slot = *mesh.peers_[p];
      slot.lock.lock();
      locked_.push_back(&slot);
      check_not_poisoned(slot);
    }
  } catch (...) {
    for (PeerSlot* slot : locked_) slot->lock.unlock();
    throw;
  }
}

TcpMesh::Session::~Session() {
  for (PeerSlot* slot : locked_) slot->lock.unlock();
}

void TcpMesh::Session::send(std::uint64_t peer, std::span<const std::byte> bytes) {
  PeerSlot& slot = *mesh_.peers_[peer];
  try {
    send_on(slot, bytes, mesh_.timeouts_.transfer_ns);
  } catch (...) {
    slot.lock.set_poisoned();
    throw;
  }
}

void TcpMesh::Session::recv(std::uint64_t peer, std::span<std::byte> buffer) {
  PeerSlot& slot = *mesh_.peers_[peer];
  try {
    recv_on(slot, buffer, mesh_.timeouts_.transfer_ns);
  } catch (...) {
    slot.lock.set_poisoned();
    throw;
  }
}

void TcpMesh::abort() noexcept {
  for (const auto& slot : peers_) {
    if (slot) slot->stream.shutdown();
  }
}

void TcpMesh::close() noexcept {
  closed_->store(true, std::memory_order_release);
  abort();
}

// ---- the loopback cluster --------------------------------------------------------------------------------------

namespace {

// Descriptors a loopback job of `world_size` ranks holds at its peak: every listener and both ends of every stream,
// and the two of the runtime's readiness thread (its poller and wake-up event) in case it starts now.
std::uint64_t loopback_descriptors(std::uint64_t world_size) {
  if (world_size > UINT32_MAX) return UINT64_MAX;
  return world_size * world_size + 2;
}

// Sleeps until `count` rank threads have ended, when the calling thread has an interrupt check (without one the
// joins wait). The check is asked at once, so an interrupt already pending stops the call, and then between sleeps;
// an interrupt ends the wait with `Interrupted`.
void wait_for_rank_threads(std::atomic<std::uint32_t>& ended, std::uint64_t count) {
  InterruptPoint point;
  if (!point.active()) return;
  point.poll_now();
  for (;;) {
    const std::uint32_t seen = ended.load(std::memory_order_acquire);
    if (seen >= count) return;
    pf::futex_wait(ended, seen, point.sleep_limit_ns());
    point.poll();
  }
}

}  // namespace

std::vector<TcpMesh> tcp_loopback_cluster_new(std::uint64_t world_size, MeshTimeouts timeouts) {
  // Where the descriptors cannot be counted the build goes ahead; running out then fails a rank's handshake.
  if (auto free = pf::free_descriptor_count(); free && *free < loopback_descriptors(world_size)) {
    orlix::invariant_failure("loopback TCP cluster of " + std::to_string(world_size) + " ranks needs " +
                             std::to_string(loopback_descriptors(world_size)) + " file descriptors but " +
                             std::to_string(*free) + " are free: " + IoError::os(pf::OsError{EMFILE}).describe());
  }
  std::vector<std::shared_ptr<palvar::Executor>> runtimes;
  std::vector<palvar::TcpListener> listeners;
  std::vector<pf::SocketAddr> addresses;
  runtimes.reserve(world_size);
  listeners.reserve(world_size);
  addresses.reserve(world_size);
  for (std::uint64_t i = 0; i < world_size; ++i) {
    runtimes.push_back(build_mesh_runtime());
    auto listener = palvar::TcpListener::bind("127.0.0.1:0");
    if (!listener) orlix::invariant_failure("failed to bind loopback TCP listener: " + listener.error().describe());
    auto addr = listener->local_addr();
    if (!addr) {
      orlix::invariant_failure("loopback TCP listener must expose its address: " +
                               IoError::os(addr.error()).describe());
    }
    addresses.push_back(*addr);
    listeners.push_back(std::move(*listener));
  }

  // One rank's failure cancels the waits of the others, so that every thread ends and the call fails instead of
  // waiting for connections that will never come.
  palvar::CancelToken cancel;
  std::vector<std::optional<TcpMesh>> meshes(world_size);
  std::vector<std::uint8_t> failed(world_size, 0);
  std::vector<pf::JoinHandle> threads;
  threads.reserve(world_size);
  std::optional<pf::OsError> spawn_error;
  // Rank threads that have ended, so that the calling thread can wait for them in sleeps its interrupt check can
  // end (each thread counts itself last and wakes the waiter; the waiter joins every thread before it returns).
  std::atomic<std::uint32_t> ended{0};
  for (std::uint64_t i = 0; i < world_size; ++i) {
    auto thread = pf::spawn_thread("", 0, [&, i] {
      struct CountEnd {
        std::atomic<std::uint32_t>& ended;
        ~CountEnd() {
          ended.fetch_add(1, std::memory_order_release);
          pf::futex_wake_all(ended);
        }
      } count_end{ended};
      try {
        meshes[i] = mesh_handshake(i, world_size, addresses, std::move(listeners[i]), std::move(runtimes[i]),
                                   timeouts, &cancel);
      } catch (const CancelledFailure&) {
        failed[i] = 1;
      } catch (const InvariantFailure& f) {
        failed[i] = 1;
        write_failure_report(f.message());
        cancel.cancel();
      } catch (...) {
        failed[i] = 1;
        cancel.cancel();
      }
    });
    if (!thread) {
      spawn_error = thread.error();
      cancel.cancel();
      break;
    }
    threads.push_back(std::move(*thread));
  }
  try {
    wait_for_rank_threads(ended, threads.size());
  } catch (const Interrupted&) {
    // The ranks' waits end at the cancel, so every thread ends soon; what they built goes with this frame.
    cancel.cancel();
    for (pf::JoinHandle& t : threads) t.join();
    throw;
  }
  for (pf::JoinHandle& t : threads) t.join();
  if (spawn_error) orlix::invariant_failure("failed to spawn thread: " + IoError::os(*spawn_error).describe());
  for (std::uint8_t f : failed) {
    if (f != 0) orlix::invariant_failure("loopback TCP mesh rank panicked");
  }
  std::vector<TcpMesh> out;
  out.reserve(world_size);
  for (auto& m : meshes) out.push_back(std::move(*m));
  return out;
}

}  // namespace orlix::dist
