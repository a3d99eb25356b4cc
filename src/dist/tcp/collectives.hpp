// Collectives over a built TCP mesh: barrier, reduce, broadcast, all_reduce, gather, scatter and all_gather.
//
// Each is a blocking exchange of exact byte counts on the calling thread. Every rank must call the same
// collective in the same order with the same root; nothing on the wire names the collective. Items on the wire:
//   element count   8 bytes, unsigned little-endian      size handshake, all_gather count exchange
//   status          1 byte, 1 = every count equals the root's, 0 = one differs
//   barrier token   1 byte, the value 1 (the receiver ignores it)
//   payload         8 x numel bytes, binary64 little-endian, row-major logical order
// Apart from all_gather (pairwise, the lower rank of a pair sends first), every collective is a star through its
// root (rank 0 for barrier and all_reduce), and every sized star collective starts with the size handshake, so a
// disagreement on sizes is found before any payload moves.
//
// Summation order of reduce, fixed to the bit: the root's own values, then the other ranks in ascending order,
// ((x_root + x_p1) + x_p2) + ...; all_reduce is reduce to rank 0 then broadcast from it.
//
// Failures end the call. A size disagreement found by the handshake reaches every rank (each reads its status)
// and leaves the streams in step, so the mesh stays usable; so does a root out of bounds, which every rank finds
// before anything moves. Any other failure (a transport error, a rank's local check, an all_gather count
// mismatch) leaves the ranks out of step: the failing rank then shuts its streams down, so that the ranks
// waiting on it fail at once with the transfer messages instead of waiting. A collective whose wait was
// interrupted (interrupt.hpp) closes the mesh for good.
#pragma once

#include <cstdint>
#include <span>

#include "dist/tcp/mesh.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix::dist {

void tcp_barrier(TcpMesh& mesh);
void tcp_reduce(TcpMesh& mesh, TensorData& tensor, std::uint64_t root);
void tcp_broadcast(TcpMesh& mesh, TensorData& tensor, std::uint64_t root);
void tcp_all_reduce(TcpMesh& mesh, TensorData& tensor);
void tcp_gather(TcpMesh& mesh, const TensorData& input, std::span<TensorData> outputs, std::uint64_t root);
void tcp_scatter(TcpMesh& mesh, TensorData& target, std::span<const TensorData> inputs, std::uint64_t root);
void tcp_all_gather(TcpMesh& mesh, const TensorData& input, std::span<TensorData> outputs);

// Every rank's count must equal the root's: non-roots send theirs and read a status; the root reads all counts,
// sends every status, and only then fails (naming the lowest mismatching rank) if one differed.
void numel_handshake(TcpMesh& mesh, const char* ctx, std::uint64_t root, std::uint64_t numel);

// Equality check "{ctx} numel mismatch at rank index {index}: expected {expected}, got {got}" (left got, right
// expected).
void check_numel(const char* ctx, std::uint64_t index, std::uint64_t expected, std::uint64_t got);

// A size disagreement that every rank of the handshake learnt of; the mesh stays usable after it.
class NumelHandshakeFailure : public InvariantFailure {
 public:
  using InvariantFailure::InvariantFailure;
};

}  // namespace orlix::dist
