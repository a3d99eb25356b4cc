#include "dist/tcp/mesh.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "dist_support.hpp"
#include "failing_new.hpp"
#include "failure_capture.hpp"
#include "tensor_values.hpp"

namespace orlix::dist {
namespace {

using namespace dist_test;

MeshTimeouts quick(std::uint64_t ms) { return MeshTimeouts{ms * kMs, ms * kMs}; }

// One rank's handshake over a listener bound here, run on its own thread; the test plays the other ranks.
struct RankUnderTest {
  std::vector<pf::SocketAddr> addresses;
  std::optional<TcpMesh> mesh;
  std::string failure;
  std::thread thread;

  RankUnderTest(std::uint64_t rank, std::vector<pf::SocketAddr> addrs, MeshTimeouts t = quick(10'000)) {
    auto listener = palvar::TcpListener::bind(addrs[rank].to_string());
    EXPECT_TRUE(listener.has_value());
    addrs[rank] = *listener->local_addr();
    addresses = addrs;
    thread = std::thread([this, rank, t, l = std::move(*listener)]() mutable {
      try {
        mesh = mesh_handshake(rank, addresses.size(), addresses, std::move(l), build_mesh_runtime(), t);
      } catch (const InvariantFailure& f) {
        failure = f.message();
      }
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~RankUnderTest() { join(); }
};

TEST(MeshHandshakeTest, TheAnnouncementIsTheRankInEightLittleEndianBytes) {
  // Rank 5 of 7 connects to rank 6 (a raw listener here), announces itself, then waits in vain for ranks 0 to 4:
  // its accept ends at the handshake limit.
  auto raw = pf::tcp_listen(addr("127.0.0.1:0"), 8);
  std::vector<pf::SocketAddr> addrs(7, addr("127.0.0.1:0"));
  addrs[6] = *pf::local_addr(*raw);
  RankUnderTest r5(5, addrs, quick(500));
  pf::Socket kept;
  const auto bytes = accept_announcement(*raw, &kept);
  const std::array<std::byte, 8> expected = {std::byte{5}, {}, {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(bytes, expected);
  r5.join();
  EXPECT_EQ(r5.failure, "failed to accept connection: timed out");
}

TEST(MeshHandshakeTest, AnnouncementsThatBreakTheRulesFailTheBuild) {
  struct Fake {
    std::uint64_t rank;
    std::size_t bytes;  // how many of the 8 announcement bytes it sends before closing
  };
  struct Case {
    std::uint64_t world, rank;
    std::vector<Fake> fakes;
    const char* failure;
  };
  const Case cases[] = {
      {2, 1, {{0, 3}}, "failed to read rank from incoming connection: failed to fill whole buffer"},
      {2, 1, {{1, 8}}, "incoming rank must be less than current rank"},
      {2, 1, {{7, 8}}, "incoming rank must be less than current rank"},
      {3, 2, {{0, 8}, {0, 8}}, "incoming stream slot already populated for peer 0"},
  };
  for (const Case& c : cases) {
    RankUnderTest r(c.rank, std::vector<pf::SocketAddr>(c.world, addr("127.0.0.1:0")));
    std::vector<pf::Socket> fakes;
    for (const Fake& f : c.fakes) {
      fakes.push_back(raw_connect(r.addresses[c.rank]));
      raw_announce(fakes.back(), f.rank, f.bytes);
      if (f.bytes < 8) fakes.back().close();
    }
    r.join();
    EXPECT_EQ(r.failure, c.failure);
    // The failed build closed what it had accepted.
    for (pf::Socket& s : fakes) {
      if (s.valid()) {
        EXPECT_TRUE(closed_by_peer(s));
      }
    }
  }
}

TEST(MeshHandshakeTest, StreamsLandInTheSlotTheirAnnouncementNamesWhateverTheArrivalOrder) {
  RankUnderTest r(2, std::vector<pf::SocketAddr>(3, addr("127.0.0.1:0")));
  pf::Socket one = raw_connect(r.addresses[2]);
  raw_announce(one, 1);
  pf::Socket zero = raw_connect(r.addresses[2]);
  raw_announce(zero, 0);
  r.join();
  ASSERT_EQ(r.failure, "");
  const std::byte a{'a'}, b{'b'};
  r.mesh->send_bytes(0, std::span<const std::byte>(&a, 1));
  r.mesh->send_bytes(1, std::span<const std::byte>(&b, 1));
  std::byte got{};
  ASSERT_TRUE(raw_recv(zero, std::span<std::byte>(&got, 1)));
  EXPECT_EQ(got, a);
  ASSERT_TRUE(raw_recv(one, std::span<std::byte>(&got, 1)));
  EXPECT_EQ(got, b);
}

TEST(MeshHandshakeTest, ConnectionsFromAddressesNotListedForTheirRankAreRefused) {
  if (!can_bind("127.0.0.2")) GTEST_SKIP() << "127.0.0.2 is not usable as a source address here";
  const pf::SocketAddr two = addr("127.0.0.2:0");
  {
    // Rank 0 is listed at 127.0.0.2. A connection from 127.0.0.1 that claims rank 0 is an impostor.
    RankUnderTest r(1, {addr("127.0.0.2:1"), addr("127.0.0.1:0")});
    pf::Socket impostor = raw_connect(r.addresses[1]);
    raw_announce(impostor, 0);
    EXPECT_TRUE(closed_by_peer(impostor));
    pf::Socket genuine = raw_connect(r.addresses[1], &two);
    raw_announce(genuine, 0);
    r.join();
    ASSERT_EQ(r.failure, "");
    EXPECT_TRUE(r.mesh->stream(0)->peer().same_ip(two));
  }
  {
    // Every rank is listed at 127.0.0.1: a connection from 127.0.0.2 is a stranger, turned away unheard.
    RankUnderTest r(1, std::vector<pf::SocketAddr>(2, addr("127.0.0.1:0")));
    pf::Socket stranger = raw_connect(r.addresses[1], &two);
    EXPECT_TRUE(closed_by_peer(stranger));
    pf::Socket genuine = raw_connect(r.addresses[1]);
    raw_announce(genuine, 0);
    r.join();
    EXPECT_EQ(r.failure, "");
  }
}

TEST(MeshHandshakeTest, AConnectingRankRetriesUntilItsPeerListensAndGivesUpAtTheLimit) {
  // The peer binds 40 ms late: the retries with growing pauses find it.
  const pf::SocketAddr late = free_port();
  std::vector<pf::SocketAddr> addrs = {addr("127.0.0.1:0"), late};
  std::thread peer([&] {
    pf::sleep_for_ns(40 * kMs);
    auto raw = pf::tcp_listen(late, 8);
    ASSERT_TRUE(raw.has_value());
    const auto bytes = accept_announcement(*raw);
    EXPECT_EQ(bytes, (std::array<std::byte, 8>{}));
  });
  RankUnderTest r0(0, addrs);
  r0.join();
  peer.join();
  EXPECT_EQ(r0.failure, "");

  // Nobody ever listens: the attempts end at the handshake limit with the last connection error.
  const pf::SocketAddr dead = free_port();
  RankUnderTest r1(0, {addr("127.0.0.1:0"), dead}, quick(500));
  r1.join();
  EXPECT_EQ(r1.failure, "rank 0 could not connect to rank 1 at " + dead.to_string() +
                            " within 0.5 s: Connection refused (os error 111)");
}

TEST(MeshHandshakeTest, ACancelledBuildEndsItsWaits) {
  // Rank 2 of 3 waits for rank 1, which never comes; cancelling the shared token ends the wait at once.
  palvar::CancelToken cancel;
  auto listener = palvar::TcpListener::bind("127.0.0.1:0");
  std::vector<pf::SocketAddr> addrs(3, addr("127.0.0.1:1"));
  addrs[2] = *listener->local_addr();
  std::string failure;
  std::thread r2([&] {
    failure = failure_text([&] {
      mesh_handshake(2, 3, addrs, std::move(*listener), build_mesh_runtime(), quick(60'000), &cancel);
    });
  });
  pf::Socket zero = raw_connect(addrs[2]);
  raw_announce(zero, 0);
  pf::sleep_for_ns(5 * kMs);
  cancel.cancel();
  r2.join();
  EXPECT_EQ(failure, "the wait was cancelled because another rank failed");
  EXPECT_TRUE(closed_by_peer(zero));
}

TEST(MeshTest, ArgumentsAreCheckedBeforeAnythingIsBound) {
  const std::vector<pf::SocketAddr> two(2, addr("127.0.0.1:0"));
  EXPECT_EQ(failure_text([&] { TcpMesh::connect(0, 0, {}); }), "world size must be > 0");
  EXPECT_EQ(failure_text([&] { TcpMesh::connect(2, 2, two); }), "rank must be less than world size");
  EXPECT_EQ(failure_text([&] { TcpMesh::connect(0, 3, two); }),
            orlix_test::eqf("addresses list length must match world size", "2", "3"));
  // A rank that cannot bind its own address.
  auto taken = pf::tcp_listen(addr("127.0.0.1:0"), 1);
  const pf::SocketAddr busy = *pf::local_addr(*taken);
  EXPECT_EQ(failure_text([&] { TcpMesh::connect(0, 1, std::vector<pf::SocketAddr>{busy}); }),
            "rank 0 failed to bind to " + busy.to_string() + ": Address already in use (os error 98)");
}

TEST(MeshTest, ASingleRankBuildsWithoutStreams) {
  TcpMesh m = TcpMesh::connect(0, 1, std::vector<pf::SocketAddr>{addr("127.0.0.1:0")});
  EXPECT_EQ(m.rank(), 0u);
  EXPECT_EQ(m.world_size(), 1u);
  EXPECT_FALSE(m.has_stream(0));
  std::byte b{};
  EXPECT_EQ(failure_text([&] { m.send_bytes(0, std::span<const std::byte>(&b, 1)); }),
            "send peer must differ from local rank");
  EXPECT_EQ(failure_text([&] { m.recv_bytes(1, std::span<std::byte>(&b, 1)); }), "recv peer out of bounds");
}

// Each allocation of the calling thread fails in turn while a rank connects (the sweep ends with the first connect
// that met no failure). Where the rank's runtime cannot be built, the connect fails with the runtime's error in its
// diagnostic form; a failure further on is the allocation's own (std::bad_alloc), or one the build does without.
TEST(MeshTest, ARuntimeThatCannotBeBuiltFailsTheConnectWithItsError) {
  const std::string prefix = "failed to initialize dedicated TCP mesh runtime: ";
  const std::vector<pf::SocketAddr> addrs{addr("127.0.0.1:0")};
  std::uint64_t runtime_failures = 0;
  for (std::uint64_t k = 0;; ++k) {
    ASSERT_LT(k, 100'000u);
    std::string failure;
    bool failed = false;
    std::optional<TcpMesh> mesh;
    try {
      FailingNew failing(k);
      mesh.emplace(TcpMesh::connect(0, 1, addrs));
      failed = failed_new();
    } catch (const InvariantFailure& f) {
      failure = f.message();
    } catch (const std::bad_alloc&) {
      failure = "std::bad_alloc";
    }
    if (mesh && !failed) break;
    if (failure.rfind(prefix, 0) == 0) {
      ++runtime_failures;
      const std::string error = failure.substr(prefix.size());
      EXPECT_TRUE(error.rfind("ResourceExhausted(\"", 0) == 0 && error.ends_with("\")"))
          << "allocation " << k << ": " << failure;
    } else {
      EXPECT_TRUE(mesh || failure == "std::bad_alloc") << "allocation " << k << ": " << failure;
    }
  }
  EXPECT_GT(runtime_failures, 0u);
}

TEST(MeshTest, TheLoopbackClusterJoinsEveryPairWithOneConnection) {
  for (std::uint64_t n = 1; n <= 4; ++n) {
    std::vector<TcpMesh> meshes = tcp_loopback_cluster_new(n);
    ASSERT_EQ(meshes.size(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(meshes[i].rank(), i);
      EXPECT_EQ(meshes[i].world_size(), n);
      EXPECT_FALSE(meshes[i].has_stream(i));
      for (std::uint64_t j = 0; j < n; ++j) {
        if (i == j) continue;
        const palvar::TcpStream* ij = meshes[i].stream(j);
        const palvar::TcpStream* ji = meshes[j].stream(i);
        ASSERT_TRUE(ij && ji);
        EXPECT_EQ(ij->peer(), *pf::local_addr(ji->socket()));
        EXPECT_TRUE(ij->peer().is_loopback());
        EXPECT_TRUE(*pf::nodelay(ij->socket()));
      }
    }
  }
}

// A loopback cluster of n ranks holds n x n + 2 descriptors at its peak and counts them before it opens any: with
// exactly that many free it builds, with one fewer it refuses, naming both numbers, and opens nothing. The soft
// limit is set so that the free count is what the case wants, and put back afterwards.
TEST(MeshTest, TheLoopbackClusterBuildsWithExactlyTheDescriptorsItNeedsAndRefusesOneFewer) {
  constexpr std::uint64_t n = 3, need = n * n + 2;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  const auto free_now = [] {
    auto free = pf::free_descriptor_count();
    return free ? *free : 0;
  };
  const auto with_free = [&](std::uint64_t free) {
    rlimit probe = saved;
    probe.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &probe), 0);
    const auto counted = pf::free_descriptor_count();
    ASSERT_TRUE(counted.has_value());
    // The descriptors in use, and `free` more; a descriptor numbered at or above a lower limit no longer takes
    // room under it, so the limit is moved until the count is right.
    rlimit exact = saved;
    exact.rlim_cur = probe.rlim_cur - *counted + free;
    for (int step = 0; step < 8; ++step) {
      ASSERT_LE(exact.rlim_cur, saved.rlim_cur);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exact), 0);
      const std::uint64_t now = free_now();
      if (now == free) break;
      exact.rlim_cur = exact.rlim_cur + free - now;
    }
    ASSERT_EQ(free_now(), free);
  };

  ASSERT_NO_FATAL_FAILURE(with_free(need - 1));
  EXPECT_EQ(failure_text([&] { tcp_loopback_cluster_new(n, hang_guarded()); }),
            "loopback TCP cluster of 3 ranks needs 11 file descriptors but 10 are free: "
            "Too many open files (os error 24)");
  EXPECT_EQ(free_now(), need - 1);  // nothing was opened

  ASSERT_NO_FATAL_FAILURE(with_free(need));
  std::vector<TcpMesh> m;
  ASSERT_EQ(failure_text([&] { m = tcp_loopback_cluster_new(n, hang_guarded()); }), "<nothing raised>");
  ASSERT_EQ(m.size(), n);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) EXPECT_EQ(m[i].has_stream(j), i != j) << i << " " << j;
  }
}

TEST(MeshTransferTest, TransfersMoveExactBytesAndAFailedOnePoisonsOnlyItsPeer) {
  std::vector<TcpMesh> m = tcp_loopback_cluster_new(3, hang_guarded());
  // Empty transfers return without touching the socket.
  m[0].send_bytes(1, {});
  m[1].recv_bytes(0, {});
  std::vector<std::byte> big(3 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>(i * 7);
  std::vector<std::byte> got(big.size());
  std::thread sender([&] { m[0].send_bytes(1, big); });
  m[1].recv_bytes(0, got);
  sender.join();
  EXPECT_EQ(got, big);

  // Rank 0 sends 4 bytes and goes away: rank 1 wanted 8.
  const std::byte four[4] = {};
  m[0].send_bytes(1, four);
  m[0] = TcpMesh::connect(0, 1, std::vector<pf::SocketAddr>{addr("127.0.0.1:0")});  // drops the old mesh
  std::byte eight[8];
  EXPECT_EQ(failure_text([&] { m[1].recv_bytes(0, eight); }),
            "failed to receive bytes over TCP: failed to fill whole buffer");
  EXPECT_EQ(failure_text([&] { m[1].recv_bytes(0, eight); }),
            "unexpected error: poisoned lock: an earlier transfer with this peer failed");
  // Peer 2 is unaffected.
  std::thread other([&] { m[2].send_bytes(1, four); });
  std::byte four_back[4];
  m[1].recv_bytes(2, four_back);
  other.join();
}

TEST(MeshTransferTest, ATransferThatMakesNoProgressEndsAtTheLimit) {
  // Only the transfers have the short limit: the build must not race it on a busy machine.
  std::vector<TcpMesh> m = tcp_loopback_cluster_new(2, MeshTimeouts{kHangGuardNs, 150 * kMs});
  std::byte b[8];
  EXPECT_EQ(failure_text([&] { m[1].recv_bytes(0, b); }),
            "failed to receive bytes over TCP: timed out: no data arrived for 0.15 s");
  // A sender whose peer never reads stalls once the socket buffers are full.
  std::vector<std::byte> lots(32 << 20);
  EXPECT_EQ(failure_text([&] { m[0].send_bytes(1, lots); }),
            "failed to send bytes over TCP: timed out: the peer accepted no data for 0.15 s");
}

TEST(MeshTransferTest, AbortingAMeshEndsThePeersWaitsAtOnce) {
  std::vector<TcpMesh> m = tcp_loopback_cluster_new(2, hang_guarded());
  std::string failure;
  std::thread waiter([&] {
    std::byte b[8];
    failure = failure_text([&] { m[1].recv_bytes(0, b); });
  });
  pf::sleep_for_ns(5 * kMs);
  m[0].abort();
  waiter.join();
  EXPECT_EQ(failure, "failed to receive bytes over TCP: failed to fill whole buffer");
}

}  // namespace
}  // namespace orlix::dist
