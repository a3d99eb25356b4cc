// Helpers of the dist tests: raw-socket fake peers (plain non-blocking sockets driven by polling loops, so they
// speak only what the test writes), free loopback ports, and running one callable per rank on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.hpp"
#include "dist/tcp/mesh.hpp"
#include "platform/clock.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"

namespace dist_test {

namespace pf = orlix::platform;

constexpr std::uint64_t kMs = 1'000'000;
// Only turns a hang into a failure; no test waits this long when it passes.
constexpr std::uint64_t kHangGuardNs = 20'000 * kMs;

// Mesh limits for tests whose meshes should never wait: a hang ends as a failure with the mesh's time-out text
// instead of keeping the test until the runner kills it.
inline orlix::dist::MeshTimeouts hang_guarded() { return orlix::dist::MeshTimeouts{kHangGuardNs, kHangGuardNs}; }

inline pf::SocketAddr addr(const std::string& text) { return *pf::SocketAddr::parse(text); }

// A loopback address with a port nobody listens on right now.
inline pf::SocketAddr free_port(const std::string& ip = "127.0.0.1") {
  auto l = pf::tcp_listen(addr(ip + ":0"), 1);
  return *pf::local_addr(*l);
}

// Whether `ip` can be used as a source address here (127.0.0.2 needs the whole 127/8 on the loopback device).
inline bool can_bind(const std::string& ip) { return pf::tcp_listen(addr(ip + ":0"), 1).has_value(); }

// Connects a raw socket (optionally from `from`) and waits for the outcome; an invalid socket on failure.
inline pf::Socket raw_connect(const pf::SocketAddr& to, const pf::SocketAddr* from = nullptr) {
  const std::uint64_t limit = pf::monotonic_ns() + kHangGuardNs;
  while (pf::monotonic_ns() < limit) {
    auto c = pf::tcp_connect_start(to, from);
    if (!c) {
      pf::sleep_for_ns(kMs);
      continue;
    }
    while (pf::monotonic_ns() < limit) {
      if (!pf::take_socket_error(c->socket)) break;
      if (pf::peer_addr(c->socket)) return std::move(c->socket);
      pf::yield_now();
    }
    pf::sleep_for_ns(kMs);
  }
  return pf::Socket();
}

inline void raw_send(const pf::Socket& s, std::span<const std::byte> bytes) {
  std::size_t done = 0;
  const std::uint64_t limit = pf::monotonic_ns() + kHangGuardNs;
  while (done < bytes.size() && pf::monotonic_ns() < limit) {
    auto n = pf::socket_send(s, bytes.subspan(done));
    if (n) done += *n;
    else if (n.error().code != EAGAIN) return;
    else pf::yield_now();
  }
}

inline void raw_announce(const pf::Socket& s, std::uint64_t rank, std::size_t bytes = 8) {
  std::array<std::byte, 8> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::byte>((rank >> (8 * i)) & 0xff);
  raw_send(s, std::span<const std::byte>(b).first(bytes));
}

// Reads exactly buffer.size() bytes; false when the stream ends (or fails) first.
inline bool raw_recv(const pf::Socket& s, std::span<std::byte> buffer) {
  std::size_t done = 0;
  const std::uint64_t limit = pf::monotonic_ns() + kHangGuardNs;
  while (done < buffer.size() && pf::monotonic_ns() < limit) {
    auto n = pf::socket_recv(s, buffer.subspan(done));
    if (n && *n == 0) return false;
    if (n) done += *n;
    else if (n.error().code != EAGAIN) return false;
    else pf::yield_now();
  }
  return done == buffer.size();
}

// Waits until the other side closes the connection (end of stream or reset).
inline bool closed_by_peer(const pf::Socket& s) {
  std::byte b{};
  return !raw_recv(s, std::span<std::byte>(&b, 1));
}

// A raw listener standing in for a rank that accepts: returns the first connection's announcement bytes.
inline std::array<std::byte, 8> accept_announcement(const pf::Socket& listener, pf::Socket* keep = nullptr) {
  std::array<std::byte, 8> b{};
  const std::uint64_t limit = pf::monotonic_ns() + kHangGuardNs;
  while (pf::monotonic_ns() < limit) {
    auto a = pf::tcp_accept(listener);
    if (!a) {
      pf::yield_now();
      continue;
    }
    EXPECT_TRUE(raw_recv(a->socket, b));
    if (keep != nullptr) *keep = std::move(a->socket);
    return b;
  }
  ADD_FAILURE() << "no connection arrived";
  return b;
}

// Runs fn(rank) on one thread per rank and returns each rank's failure text ("" when it succeeded).
inline std::vector<std::string> run_ranks(std::uint64_t n, const std::function<void(std::uint64_t)>& fn) {
  std::vector<std::string> failures(n);
  std::vector<std::thread> threads;
  for (std::uint64_t r = 0; r < n; ++r) {
    threads.emplace_back([&, r] {
      try {
        fn(r);
      } catch (const orlix::InvariantFailure& f) {
        failures[r] = f.message();
        if (failures[r].empty()) failures[r] = "<empty failure>";
      }
    });
  }
  for (auto& t : threads) t.join();
  return failures;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace dist_test
