#include "dist/tcp/collectives.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "dist/helpers.hpp"

namespace orlix::dist {

static_assert(std::endian::native == std::endian::little, "payloads travel in the host's little-endian order");

namespace {

void check_root(const TcpMesh& mesh, std::uint64_t root) {
  if (root >= mesh.world_size()) orlix::invariant_failure("collective root out of bounds");
}

// Runs a collective's exchanges; a failure that leaves the ranks out of step shuts this rank's streams down.
template <class Body>
void run_exchanges(TcpMesh& mesh, Body&& body) {
  try {
    body();
  } catch (const NumelHandshakeFailure&) {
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

// Receives numel values from `peer` into the tensor's positions: straight into its storage when it is flat,
// otherwise through a buffer.
void recv_into(TcpMesh& mesh, std::uint64_t peer, TensorData& t, std::uint64_t numel) {
  if (is_flat(t)) {
    std::span<double> storage = t.storage.make_mut();
    mesh.recv_bytes(peer, std::as_writable_bytes(storage.first(numel)));
    return;
  }
  std::vector<double> buffer(numel);
  mesh.recv_bytes(peer, std::as_writable_bytes(std::span<double>(buffer)));
  f64_vec_into_tensor(buffer, t);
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
    if (status == std::byte{1}) return;
    if (status == std::byte{0}) {
      throw NumelHandshakeFailure(std::string(ctx) + " numel handshake failed on rank " + std::to_string(r));
    }
    orlix::invariant_failure(std::string(ctx) + " numel handshake status invalid: " +
                             std::to_string(static_cast<unsigned>(status)));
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
      for (std::uint64_t p = 0; p < n; ++p) {
        if (p != root) send_values(mesh, p, values);
      }
      return;
    }
    recv_into(mesh, root, tensor, numel);
  });
}

void tcp_all_reduce(TcpMesh& mesh, TensorData& tensor) {
  tcp_reduce(mesh, tensor, 0);
  tcp_broadcast(mesh, tensor, 0);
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
      if (p != root) recv_into(mesh, p, outputs[p], numel);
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
      if (numel != 0) recv_into(mesh, root, target, numel);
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
        recv_into(mesh, p, outputs[p], numel);
      } else {
        recv_into(mesh, p, outputs[p], numel);
        send_values(mesh, p, own);
      }
    }
  });
}

}  // namespace orlix::dist
