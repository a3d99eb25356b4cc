#include "dist/tcp/collectives.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "dist/helpers.hpp"
#include "dist/interrupt.hpp"
#include "dist/tcp/star.hpp"

namespace orlix::dist {

static_assert(std::endian::native == std::endian::little, "payloads travel in the host's little-endian order");

namespace {

void check_root(const TcpMesh& mesh, std::uint64_t root) {
  if (root >= mesh.world_size()) orlix::invariant_failure("collective root out of bounds");
}

// Runs a collective's exchanges; a failure that leaves the ranks out of step shuts this rank's streams down, and
// an interrupt closes the mesh.
template <class Body>
void run_exchanges(TcpMesh& mesh, Body&& body) {
  try {
    body();
  } catch (const NumelHandshakeFailure&) {
    throw;
  } catch (const Interrupted&) {
    mesh.close();
    throw;
  } catch (...) {
    mesh.abort();
    throw;
  }
}

void send_u64(TcpMesh& mesh, std::uint64_t peer, std::uint64_t value) {
  mesh.send_bytes(peer, std::as_bytes(std::span<const std::uint64_t>(&value, 1)));
}

std::uint64_t recv_u64(TcpMesh& mesh, std::uint64_t peer) {
  std::uint64_t value = 0;
  mesh.recv_bytes(peer, std::as_writable_bytes(std::span<std::uint64_t>(&value, 1)));
  return value;
}

void send_values(TcpMesh& mesh, std::uint64_t peer, const F64Values& values) {
  mesh.send_bytes(peer, values.bytes());
}

// Receives the tensor's values from `peer`.
void recv_into(TcpMesh& mesh, std::uint64_t peer, TensorData& t) {
  ReceiveTarget target(t, &mesh.spare());
  mesh.recv_bytes(peer, target.bytes());
  target.install(t);
}

bool concurrent(std::uint64_t numel) { return numel * sizeof(double) >= kStarConcurrentBytes; }

std::vector<std::uint64_t> peers_of(const TcpMesh& mesh, std::uint64_t root) {
  std::vector<std::uint64_t> peers;
  for (std::uint64_t p = 0; p < mesh.world_size(); ++p) {
    if (p != root) peers.push_back(p);
  }
  return peers;
}

// A status byte received by a non-root: 1 goes on, 0 is the handshake's failure, anything else is invalid.
void check_status(std::byte status, const char* ctx, std::uint64_t rank) {
  if (status == std::byte{1}) return;
  if (status == std::byte{0}) {
    throw NumelHandshakeFailure(std::string(ctx) + " numel handshake failed on rank " + std::to_string(rank));
  }
  orlix::invariant_failure(std::string(ctx) + " numel handshake status invalid: " +
                           std::to_string(static_cast<unsigned>(status)));
}

}  // namespace

void check_numel(const char* ctx, std::uint64_t index, std::uint64_t expected, std::uint64_t got) {
  if (got == expected) return;
  orlix::equality_failure(std::string(ctx) + " numel mismatch at rank index " + std::to_string(index) +
                              ": expected " + std::to_string(expected) + ", got " + std::to_string(got),
                          std::to_string(got), std::to_string(expected));
}

void numel_handshake(TcpMesh& mesh, const char* ctx, std::uint64_t root, std::uint64_t numel) {
  const std::uint64_t n = mesh.world_size();
  const std::uint64_t r = mesh.rank();
  if (n < 2) return;
  if (r != root) {
    send_u64(mesh, root, numel);
    std::byte status{};
    mesh.recv_bytes(root, std::span<std::byte>(&status, 1));
    check_status(status, ctx, r);
    return;
  }
  bool mismatch = false;
  std::uint64_t bad_peer = 0, bad_count = 0;
  for (std::uint64_t p = 0; p < n; ++p) {
    if (p == r) continue;
    const std::uint64_t count = recv_u64(mesh, p);
    if (!mismatch && count != numel) {
      mismatch = true;
      bad_peer = p;
      bad_count = count;
    }
  }
  const std::byte status = mismatch ? std::byte{0} : std::byte{1};
  for (std::uint64_t p = 0; p < n; ++p) {
    if (p != r) mesh.send_bytes(p, std::span<const std::byte>(&status, 1));
  }
  if (mismatch) {
    try {
      check_numel(ctx, bad_peer, numel, bad_count);
    } catch (const InvariantFailure& f) {
      throw NumelHandshakeFailure(f.message());
    }
  }
}

void tcp_barrier(TcpMesh& mesh) {
  const std::uint64_t n = mesh.world_size();
  if (n < 2) return;
  run_exchanges(mesh, [&] {
    const std::byte token{1};
    std::byte seen{};
    if (mesh.rank() != 0) {
      mesh.send_bytes(0, std::span<const std::byte>(&token, 1));
      mesh.recv_bytes(0, std::span<std::byte>(&seen, 1));
      return;
    }
    for (std::uint64_t p = 1; p < n; ++p) mesh.recv_bytes(p, std::span<std::byte>(&seen, 1));
    for (std::uint64_t p = 1; p < n; ++p) mesh.send_bytes(p, std::span<const std::byte>(&token, 1));
  });
}

void tcp_reduce(TcpMesh& mesh, TensorData& tensor, std::uint64_t root) {
  check_root(mesh, root);
  const std::uint64_t n = mesh.world_size();
  if (n < 2) return;
  run_exchanges(mesh, [&] {
    const std::uint64_t numel = tensor.numel();
    numel_handshake(mesh, "reduce input", root, numel);
    if (numel == 0) return;
    if (mesh.rank() != root) {
      send_values(mesh, root, tensor_to_f64_vec(tensor));
      return;
    }
    if (concurrent(numel)) {
      const F64Values own = tensor_to_f64_vec(tensor);
      ReceiveTarget sum(tensor, &mesh.spare());
      const std::vector<std::uint64_t> peers = peers_of(mesh, root);
      TcpMesh::Session session(mesh, peers, "recv");
      StarRoot{mesh, session, peers, own.span(), sum.span(), true, false, {}}.run();
      sum.install(tensor);
      return;
    }
    std::vector<double> acc = tensor_to_f64_vec(tensor).take_owned();
    std::vector<double> buffer(numel);
    for (std::uint64_t p = 0; p < n; ++p) {
      if (p == root) continue;
      mesh.recv_bytes(p, std::as_writable_bytes(std::span<double>(buffer)));
      for (std::uint64_t j = 0; j < numel; ++j) acc[j] = acc[j] + buffer[j];
    }
    f64_vec_into_tensor(acc, tensor);
  });
}

void tcp_broadcast(TcpMesh& mesh, TensorData& tensor, std::uint64_t root) {
  check_root(mesh, root);
  const std::uint64_t n = mesh.world_size();
  if (n < 2) return;
  run_exchanges(mesh, [&] {
    const std::uint64_t numel = tensor.numel();
    numel_handshake(mesh, "broadcast", root, numel);
    if (numel == 0) return;
    if (mesh.rank() == root) {
      const F64Values values = tensor_to_f64_vec(tensor);
      if (concurrent(numel)) {
        const std::vector<std::uint64_t> peers = peers_of(mesh, root);
        TcpMesh::Session session(mesh, peers, "send");
        StarRoot{mesh, session, peers, values.span(), {}, false, true, {}}.run();
        return;
      }
      for (std::uint64_t p = 0; p < n; ++p) {
        if (p != root) send_values(mesh, p, values);
      }
      return;
    }
    recv_into(mesh, root, tensor);
  });
}

void tcp_all_reduce(TcpMesh& mesh, TensorData& tensor) {
  const std::uint64_t numel = tensor.numel();
  if (mesh.world_size() < 2 || !concurrent(numel)) {
    tcp_reduce(mesh, tensor, 0);
    tcp_broadcast(mesh, tensor, 0);
    return;
  }
  // Large payloads: the reduce and the broadcast overlap. Every count of the broadcast's handshake is the count
  // the same rank gave for the reduce, which the reduce's handshake has just found equal everywhere, so rank 0
  // answers it with status 1 at once and streams each chunk of the sum as soon as it is formed; each peer sends
  // its values while it receives the sum. Each stream carries the same bytes in the same order as reduce then
  // broadcast, and the sum the same bits.
  run_exchanges(mesh, [&] {
    numel_handshake(mesh, "reduce input", 0, numel);
    const F64Values own = tensor_to_f64_vec(tensor);
    ReceiveTarget sum(tensor, &mesh.spare());
    if (mesh.rank() == 0) {
      const std::vector<std::uint64_t> peers = peers_of(mesh, 0);
      TcpMesh::Session session(mesh, peers, "send");
      const std::byte ok{1};
      for (std::uint64_t p : peers) session.send(p, std::span<const std::byte>(&ok, 1));
      std::vector<std::uint64_t> counts(mesh.world_size(), numel);
      StarRoot{mesh, session, peers, own.span(), sum.span(), true, true, [&](std::uint64_t p) {
                 session.recv(p, std::as_writable_bytes(std::span<std::uint64_t>(&counts[p], 1)));
               }}.run();
      for (std::uint64_t p : peers) check_numel("broadcast", p, numel, counts[p]);
    } else {
      const std::uint64_t zero = 0;
      TcpMesh::Session session(mesh, std::span<const std::uint64_t>(&zero, 1), "send");
      run_beside(
          mesh,
          [&] {
            session.send(0, own.bytes());
            session.send(0, std::as_bytes(std::span<const std::uint64_t>(&numel, 1)));
          },
          [&] {
            std::byte status{};
            session.recv(0, std::span<std::byte>(&status, 1));
            check_status(status, "broadcast", mesh.rank());
            session.recv(0, sum.bytes());
          });
    }
    sum.install(tensor);
  });
}

void tcp_gather(TcpMesh& mesh, const TensorData& input, std::span<TensorData> outputs, std::uint64_t root) {
  check_root(mesh, root);
  const std::uint64_t n = mesh.world_size();
  const std::uint64_t r = mesh.rank();
  run_exchanges(mesh, [&] {
    const std::uint64_t numel = input.numel();
    if (r != root) {
      numel_handshake(mesh, "gather input", root, numel);
      if (numel != 0) send_values(mesh, root, tensor_to_f64_vec(input));
      return;
    }
    if (outputs.size() != n) {
      orlix::equality_failure("gather output length mismatch on root", std::to_string(outputs.size()),
                              std::to_string(n));
    }
    for (std::size_t j = 0; j < outputs.size(); ++j) check_numel("gather output", j, numel, outputs[j].numel());
    numel_handshake(mesh, "gather input", root, numel);
    if (numel == 0) return;
    f64_vec_into_tensor(tensor_to_f64_vec(input).span(), outputs[root]);
    for (std::uint64_t p = 0; p < n; ++p) {
      if (p != root) recv_into(mesh, p, outputs[p]);
    }
  });
}

void tcp_scatter(TcpMesh& mesh, TensorData& target, std::span<const TensorData> inputs, std::uint64_t root) {
  check_root(mesh, root);
  const std::uint64_t n = mesh.world_size();
  const std::uint64_t r = mesh.rank();
  run_exchanges(mesh, [&] {
    const std::uint64_t numel = target.numel();
    if (r != root) {
      numel_handshake(mesh, "scatter target", root, numel);
      if (numel != 0) recv_into(mesh, root, target);
      return;
    }
    if (inputs.size() != n) {
      orlix::equality_failure("scatter input length mismatch on root", std::to_string(inputs.size()),
                              std::to_string(n));
    }
    for (std::size_t j = 0; j < inputs.size(); ++j) check_numel("scatter input", j, numel, inputs[j].numel());
    numel_handshake(mesh, "scatter target", root, numel);
    if (numel == 0) return;
    f64_vec_into_tensor(tensor_to_f64_vec(inputs[root]).span(), target);
    for (std::uint64_t p = 0; p < n; ++p) {
      if (p != root) send_values(mesh, p, tensor_to_f64_vec(inputs[p]));
    }
  });
}

void tcp_all_gather(TcpMesh& mesh, const TensorData& input, std::span<TensorData> outputs) {
  const std::uint64_t n = mesh.world_size();
  const std::uint64_t r = mesh.rank();
  run_exchanges(mesh, [&] {
    if (outputs.size() != n) {
      orlix::equality_failure("all_gather output length mismatch", std::to_string(outputs.size()), std::to_string(n));
    }
    const std::uint64_t numel = input.numel();
    for (std::size_t j = 0; j < outputs.size(); ++j) check_numel("all_gather output", j, numel, outputs[j].numel());
    for (std::uint64_t p = 0; p < n; ++p) {
      if (p == r) continue;
      std::uint64_t theirs;
      if (p > r) {
        send_u64(mesh, p, numel);
        theirs = recv_u64(mesh, p);
      } else {
        theirs = recv_u64(mesh, p);
        send_u64(mesh, p, numel);
      }
      check_numel("all_gather input", p, numel, theirs);
    }
    if (numel == 0) return;
    const F64Values own = tensor_to_f64_vec(input);
    f64_vec_into_tensor(own.span(), outputs[r]);
    for (std::uint64_t p = 0; p < n; ++p) {
      if (p == r) continue;
      if (p > r) {
        send_values(mesh, p, own);
        recv_into(mesh, p, outputs[p]);
      } else {
        recv_into(mesh, p, outputs[p]);
        send_values(mesh, p, own);
      }
    }
  });
}

}  // namespace orlix::dist
