// The root's side of a large star collective, with the peers' transfers running side by side.
//
// A star collective moves one payload between the root and every peer. Done one peer after another, the root's
// time is the sum of all its transfers; here every peer gets a receiving and/or a sending thread, the payloads
// move in chunks, and the root's calling thread sums each chunk as soon as every peer's copy of it has arrived:
//   receivers  peer p's payload, chunk by chunk, into a ring of chunk buffers of its own;
//   summer     chunk c of the result = ((own + payload of the first peer) + the next) + ..., in the order given,
//              once every receiver has chunk c; a receiver reuses a ring buffer only after its chunk was summed;
//   senders    chunk c of the result to peer p once it is summed (or at once when nothing is received).
// The bytes on every stream are those of the one-peer-at-a-time exchange; only their timing differs. The
// summation order of every element is the fixed one, so the result has the same bits.
//
// A transfer that fails shuts every stream of the mesh down, so that the other threads' transfers end at once;
// the first failure is raised once every thread has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "dist/tcp/mesh.hpp"

namespace orlix::dist {

// Payloads of at least this many bytes take the concurrent path.
inline constexpr std::uint64_t kStarConcurrentBytes = 512 * 1024;

struct StarRoot {
  TcpMesh& mesh;
  TcpMesh::Session& session;
  std::vector<std::uint64_t> peers;  // summation order after the root's own values
  std::span<const double> own;
  std::span<double> result;          // may be `own` itself only when nothing is sent concurrently
  bool receive = false;              // sum the peers' payloads into `result`
  bool send = false;                 // send `result` (or `own`, when nothing is received) to every peer
  // Run by peer p's receiver after its payload (all_reduce reads the peer's next count here).
  std::function<void(std::uint64_t)> after_receive;

  void run();
};

// Runs `work` on a thread of its own while `here` runs on the calling thread; a failure of either shuts the
// mesh's streams down (so the other ends too) and the first failure is raised after both have ended.
void run_beside(TcpMesh& mesh, const std::function<void()>& work, const std::function<void()>& here);

}  // namespace orlix::dist
