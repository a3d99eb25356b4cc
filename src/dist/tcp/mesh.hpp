// The TCP mesh: one stream between every pair of ranks of a job, and exact-length byte transfers over it.
//
// Building (per rank r of n, every rank bound to its own listed address first):
//   outgoing phase  connect to every higher rank j in turn, retrying with pauses of 5, 10, 20, ... 640 ms while j
//                   is not listening yet, and write the rank announcement: r as 8 little-endian bytes;
//   incoming phase  accept r connections in any order; each announces its rank p, and its stream lands in slot p.
// The accepting side answers nothing; after the announcement a stream carries only collective traffic.
//
// What a connection must be to take slot p: its source address is the address listed for rank p (ports aside;
// ranks whose listed address is unspecified, 0.0.0.0 or ::, are not checked), and the outgoing side binds its
// sockets to its own listed address so that this holds on hosts with several addresses. A connection from an
// address that is listed for no rank, or whose announcement names a rank listed elsewhere, is closed and not
// counted; the build goes on accepting. A rank not below r, or a slot already taken, fails the build.
//
// Nothing waits without a limit: connection attempts towards one peer, each accept and each announcement are
// bounded by `MeshTimeouts::handshake_ns`, and a transfer that makes no progress by `transfer_ns`. A build that
// fails releases everything it made (streams closed, listener closed), so its peers fail promptly too.
//
// Transfers: `send_bytes` / `recv_bytes` move exactly the given bytes to or from one peer, no framing, holding
// that peer's slot lock for the whole transfer (transfers to one peer never interleave). A failed transfer
// poisons the slot: later transfers with that peer fail at once. `abort` shuts every stream down, so that peers
// blocked on this rank fail instead of waiting; `close` does that for good: every later transfer or session on
// the mesh fails with "TCP mesh is closed: a call on it was interrupted".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "dist/helpers.hpp"
#include "platform/socket.hpp"
#include "runtime/palvar/async/net.hpp"
#include "runtime/palvar/async/wait.hpp"
#include "runtime/palvar/detail/raw_lock.hpp"
#include "runtime/palvar/executor.hpp"

namespace orlix::dist {

struct MeshTimeouts {
  // Connection attempts towards one peer, one accept, one announcement.
  std::uint64_t handshake_ns = 300ull * 1'000'000'000ull;
  // One send or receive step that moves no byte.
  std::uint64_t transfer_ns = 1800ull * 1'000'000'000ull;
};

// Text that precedes a socket or lock error in the mesh's internal failures.
inline constexpr const char* kUnexpectedError = "unexpected error";

class PeerSlot {
 public:
  palvar::detail::RawLock lock;  // poisoned by a transfer that failed while holding it
  palvar::TcpStream stream;
};

class TcpMesh {
 public:
  // Builds rank `rank` of a job of `world_size` ranks whose listeners are at `addresses` (index = rank): makes
  // the private executor, binds this rank's listener and runs `mesh_handshake`. Blocks until the mesh is built.
  static TcpMesh connect(std::uint64_t rank, std::uint64_t world_size,
                         std::span<const platform::SocketAddr> addresses, MeshTimeouts timeouts = {});

  TcpMesh(TcpMesh&&) noexcept = default;
  TcpMesh& operator=(TcpMesh&&) noexcept = default;
  TcpMesh(const TcpMesh&) = delete;
  TcpMesh& operator=(const TcpMesh&) = delete;
  ~TcpMesh();

  std::uint64_t rank() const noexcept { return rank_; }
  std::uint64_t world_size() const noexcept { return world_size_; }
  bool has_stream(std::uint64_t peer) const noexcept;
  // The stream of a peer, for observation (tests).
  const palvar::TcpStream* stream(std::uint64_t peer) const noexcept;
  const MeshTimeouts& timeouts() const noexcept { return timeouts_; }
  // Buffers of the large collectives, kept with the mesh between calls.
  SpareStorage& spare() noexcept { return buffers_->spare; }
  ScratchPool& scratch() noexcept { return buffers_->scratch; }

  void send_bytes(std::uint64_t peer, std::span<const std::byte> bytes);
  void recv_bytes(std::uint64_t peer, std::span<std::byte> buffer);

  // Shuts down every stream (both directions): peers blocked on this rank see the end of their streams.
  void abort() noexcept;
  // Aborts, and fails every later transfer and session (after an interrupted call, whose peers are out of step).
  void close() noexcept;
  bool closed() const noexcept { return closed_->load(std::memory_order_acquire); }

  // Exclusive use of the streams to several peers for one exchange whose transfers run on several threads: the
  // slots are checked as transfers check them and locked in ascending peer order (a thread that holds one slot
  // never waits for another, so this order cannot deadlock), and released when the session ends. Transfers of a
  // session may run on any thread while the session lives, one sender and one receiver per peer at a time; a
  // failed one poisons its slot.
  class Session {
   public:
    Session(TcpMesh& mesh, std::span<const std::uint64_t> peers, const char* op);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    void send(std::uint64_t peer, std::span<const std::byte> bytes);
    void recv(std::uint64_t peer, std::span<std::byte> buffer);

   private:
    TcpMesh& mesh_;
    std::vector<PeerSlot*> locked_;
  };

 private:
  friend TcpMesh mesh_handshake(std::uint64_t, std::uint64_t, std::span<const platform::SocketAddr>,
                                palvar::TcpListener, std::shared_ptr<palvar::Executor>, const MeshTimeouts&,
                                palvar::CancelToken*);
  TcpMesh() = default;

  std::vector<std::unique_ptr<PeerSlot>> peers_;
  std::shared_ptr<palvar::Executor> runtime_;
  std::uint64_t rank_ = 0;
  std::uint64_t world_size_ = 0;
  MeshTimeouts timeouts_;
  struct Buffers {
    SpareStorage spare;
    ScratchPool scratch;
  };
  std::unique_ptr<Buffers> buffers_ = std::make_unique<Buffers>();
  std::unique_ptr<std::atomic<bool>> closed_ = std::make_unique<std::atomic<bool>>(false);
};

// Validation shared by the builders: "world size must be > 0", "rank must be less than world size", and the
// equality check "addresses list length must match world size" (left the list length, right the world size).
void validate_mesh_args(std::uint64_t rank, std::uint64_t world_size, std::size_t address_count);

// The private executor of one mesh: default settings with one worker and one second thread.
std::shared_ptr<palvar::Executor> build_mesh_runtime();

// The handshake of one rank over an already bound listener (consumed: closed on return). `cancel`, when given,
// ends every wait of the build with a failure once it is cancelled.
TcpMesh mesh_handshake(std::uint64_t rank, std::uint64_t world_size, std::span<const platform::SocketAddr> addresses,
                       palvar::TcpListener listener, std::shared_ptr<palvar::Executor> runtime,
                       const MeshTimeouts& timeouts, palvar::CancelToken* cancel = nullptr);

// All meshes of a job of `world_size` ranks in this process, over listeners on 127.0.0.1 with ports the system
// picks, built at the same time on one thread per rank. When one rank fails, the others are cancelled and the
// call fails with "loopback TCP mesh rank panicked" once every rank thread has ended. A job that cannot get the
// descriptors its streams need (n x n: the listeners and both ends of every stream, all in this process) fails
// before anything is opened, instead of running the process out of descriptors while it builds. While the calling
// thread has an interrupt check (interrupt.hpp), an interrupt cancels the ranks and, once every rank thread has
// ended, ends the call with `Interrupted`.
std::vector<TcpMesh> tcp_loopback_cluster_new(std::uint64_t world_size, MeshTimeouts timeouts = {});

// A failure that only reports that the wait it ended was cancelled because another rank had failed.
class CancelledFailure : public InvariantFailure {
 public:
  using InvariantFailure::InvariantFailure;
};

}  // namespace orlix::dist
