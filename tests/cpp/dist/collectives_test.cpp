// The collectives of both backends against one table: every collective for 1 to 4 ranks, with the summation order
// each backend fixes (TCP: the root's values first, then the others ascending; in-process: rank 0 first, then
// ascending, whatever the root). The contributions are chosen so that any other order changes the bits.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dist/gradients.hpp"
#include "dist/helpers.hpp"
#include "dist/interrupt.hpp"
#include "dist/local.hpp"
#include "dist/tcp/collectives.hpp"
#include "dist_support.hpp"
#include "failure_capture.hpp"
#include "tensor_values.hpp"

namespace orlix::dist {
namespace {

using namespace dist_test;
using orlix_test::eqf;
using orlix_test::values;

// Rank k's contribution: large and small values whose sums depend on the order of addition.
std::vector<double> contribution(std::uint64_t k) {
  static const std::vector<std::vector<double>> c = {
      {1e16, 1.0, 0.1},
      {1.0, 1e16, 0.2},
      {-1e16, -1e16, 0.3},
      {1.0, 1.0, 1e-17},
  };
  return c[k];
}

TensorData tensor_of(const std::vector<double>& v) { return TensorData::from_vec({v.size()}, v); }

std::vector<double> fold(const std::vector<std::uint64_t>& order) {
  std::vector<double> acc = contribution(order[0]);
  for (std::size_t i = 1; i < order.size(); ++i) {
    std::vector<double> c = contribution(order[i]);
    for (std::size_t j = 0; j < acc.size(); ++j) acc[j] = acc[j] + c[j];
  }
  return acc;
}

std::vector<std::uint64_t> ascending(std::uint64_t n) {
  std::vector<std::uint64_t> o;
  for (std::uint64_t k = 0; k < n; ++k) o.push_back(k);
  return o;
}

std::vector<std::uint64_t> root_first(std::uint64_t n, std::uint64_t root) {
  std::vector<std::uint64_t> o = {root};
  for (std::uint64_t k = 0; k < n; ++k) {
    if (k != root) o.push_back(k);
  }
  return o;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// One rank's view of a cluster, the same calls over either backend.
struct Backend {
  virtual ~Backend() = default;
  virtual void barrier(std::uint64_t r) = 0;
  virtual void all_reduce(std::uint64_t r, TensorData& t) = 0;
  virtual void reduce(std::uint64_t r, TensorData& t, std::uint64_t root) = 0;
  virtual void broadcast(std::uint64_t r, TensorData& t, std::uint64_t root) = 0;
  virtual void gather(std::uint64_t r, const TensorData& t, std::span<TensorData> out, std::uint64_t root) = 0;
  virtual void scatter(std::uint64_t r, TensorData& t, std::span<const TensorData> in, std::uint64_t root) = 0;
  virtual void all_gather(std::uint64_t r, const TensorData& t, std::span<TensorData> out) = 0;
  // The order in which reduce with `root` adds the ranks' values.
  virtual std::vector<std::uint64_t> reduce_order(std::uint64_t n, std::uint64_t root) const = 0;
};

struct Tcp final : Backend {
  std::vector<TcpMesh> m;
  explicit Tcp(std::uint64_t n) : m(tcp_loopback_cluster_new(n, hang_guarded())) {}
  void barrier(std::uint64_t r) override { tcp_barrier(m[r]); }
  void all_reduce(std::uint64_t r, TensorData& t) override { tcp_all_reduce(m[r], t); }
  void reduce(std::uint64_t r, TensorData& t, std::uint64_t root) override { tcp_reduce(m[r], t, root); }
  void broadcast(std::uint64_t r, TensorData& t, std::uint64_t root) override { tcp_broadcast(m[r], t, root); }
  void gather(std::uint64_t r, const TensorData& t, std::span<TensorData> o, std::uint64_t root) override {
    tcp_gather(m[r], t, o, root);
  }
  void scatter(std::uint64_t r, TensorData& t, std::span<const TensorData> i, std::uint64_t root) override {
    tcp_scatter(m[r], t, i, root);
  }
  void all_gather(std::uint64_t r, const TensorData& t, std::span<TensorData> o) override {
    tcp_all_gather(m[r], t, o);
  }
  std::vector<std::uint64_t> reduce_order(std::uint64_t n, std::uint64_t root) const override {
    return root_first(n, root);
  }
};

struct Local final : Backend {
  std::vector<LocalCommunicator> c;
  explicit Local(std::uint64_t n, std::uint64_t timeout_ns = kHangGuardNs)
      : c(LocalCluster::create(n, timeout_ns)) {}
  void barrier(std::uint64_t r) override { local_barrier(c[r]); }
  void all_reduce(std::uint64_t r, TensorData& t) override { local_all_reduce(c[r], t); }
  void reduce(std::uint64_t r, TensorData& t, std::uint64_t root) override { local_reduce(c[r], t, root); }
  void broadcast(std::uint64_t r, TensorData& t, std::uint64_t root) override { local_broadcast(c[r], t, root); }
  void gather(std::uint64_t r, const TensorData& t, std::span<TensorData> o, std::uint64_t root) override {
    local_gather(c[r], t, o, root);
  }
  void scatter(std::uint64_t r, TensorData& t, std::span<const TensorData> i, std::uint64_t root) override {
    local_scatter(c[r], t, i, root);
  }
  void all_gather(std::uint64_t r, const TensorData& t, std::span<TensorData> o) override {
    local_all_gather(c[r], t, o);
  }
  std::vector<std::uint64_t> reduce_order(std::uint64_t n, std::uint64_t) const override { return ascending(n); }
};

std::unique_ptr<Backend> make(const std::string& kind, std::uint64_t n) {
  if (kind == "tcp") return std::make_unique<Tcp>(n);
  return std::make_unique<Local>(n);
}

class CollectivesTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CollectivesTest, EveryCollectiveForOneToFourRanksGivesTheFixedBits) {
  for (std::uint64_t n = 1; n <= 4; ++n) {
    auto b = make(GetParam(), n);
    std::vector<std::vector<double>> got(n);
    auto all = [&](const std::function<void(std::uint64_t)>& fn) {
      auto failures = run_ranks(n, fn);
      for (const std::string& f : failures) ASSERT_EQ(f, "") << GetParam() << " n=" << n;
    };

    all([&](std::uint64_t r) { b->barrier(r); });

    all([&](std::uint64_t r) {
      TensorData t = tensor_of(contribution(r));
      b->all_reduce(r, t);
      got[r] = values(t);
    });
    for (std::uint64_t r = 0; r < n; ++r) EXPECT_TRUE(same_bits(got[r], fold(ascending(n)))) << n << " " << r;

    for (std::uint64_t root = 0; root < n; ++root) {
      all([&](std::uint64_t r) {
        TensorData t = tensor_of(contribution(r));
        b->reduce(r, t, root);
        got[r] = values(t);
      });
      for (std::uint64_t r = 0; r < n; ++r) {
        const auto expected = r == root ? fold(b->reduce_order(n, root)) : contribution(r);
        EXPECT_TRUE(same_bits(got[r], expected)) << GetParam() << " reduce n=" << n << " root=" << root;
      }

      all([&](std::uint64_t r) {
        TensorData t = tensor_of(contribution(r));
        b->broadcast(r, t, root);
        got[r] = values(t);
      });
      for (std::uint64_t r = 0; r < n; ++r) EXPECT_EQ(got[r], contribution(root));

      std::vector<std::vector<std::vector<double>>> gathered(n);
      all([&](std::uint64_t r) {
        std::vector<TensorData> out(n, TensorData::zeros_1d(3));
        b->gather(r, tensor_of(contribution(r)), out, root);
        for (auto& o : out) gathered[r].push_back(values(o));
      });
      for (std::uint64_t r = 0; r < n; ++r) {
        for (std::uint64_t p = 0; p < n; ++p) {
          EXPECT_EQ(gathered[r][p], r == root ? contribution(p) : std::vector<double>(3, 0.0));
        }
      }

      all([&](std::uint64_t r) {
        std::vector<TensorData> in;
        for (std::uint64_t p = 0; p < n; ++p) in.push_back(tensor_of(contribution(p)));
        TensorData t = TensorData::zeros_1d(3);
        b->scatter(r, t, in, root);
        got[r] = values(t);
      });
      for (std::uint64_t r = 0; r < n; ++r) EXPECT_EQ(got[r], contribution(r));
    }

    std::vector<std::vector<std::vector<double>>> everyone(n);
    all([&](std::uint64_t r) {
      std::vector<TensorData> out(n, TensorData::zeros_1d(3));
      b->all_gather(r, tensor_of(contribution(r)), out);
      for (auto& o : out) everyone[r].push_back(values(o));
    });
    for (std::uint64_t r = 0; r < n; ++r) {
      for (std::uint64_t p = 0; p < n; ++p) EXPECT_EQ(everyone[r][p], contribution(p));
    }
  }
}

TEST_P(CollectivesTest, ValuesTravelInEachRanksOwnLogicalOrder) {
  auto b = make(GetParam(), 2);
  // Rank 0: a [2, 3] view that is the transpose of a dense [3, 2] buffer; rank 1: a plain [6].
  const std::vector<double> buffer = {0, 1, 2, 3, 4, 5};  // [3, 2] rows (0 1) (2 3) (4 5)
  std::vector<double> got0, got1, storage0;
  auto failures = run_ranks(2, [&](std::uint64_t r) {
    if (r == 0) {
      TensorData t(Layout(ShapeVec{2, 3}, ShapeVec{1, 2}, 0), TensorData::from_vec({6}, buffer).storage);
      b->broadcast(r, t, 0);  // root: sends 0 2 4 1 3 5
      got0 = values(t);
      TensorData u(Layout(ShapeVec{2, 3}, ShapeVec{1, 2}, 0), TensorData::from_vec({6}, buffer).storage);
      b->broadcast(r, u, 1);  // receives 10..15 at its own view positions
      storage0.assign(u.storage.as_f64().begin(), u.storage.as_f64().end());
    } else {
      TensorData t = TensorData::zeros_1d(6);
      b->broadcast(r, t, 0);
      got1 = values(t);
      TensorData u = tensor_of({10, 11, 12, 13, 14, 15});
      b->broadcast(r, u, 1);
    }
  });
  ASSERT_EQ(failures, std::vector<std::string>(2));
  EXPECT_EQ(got1, (std::vector<double>{0, 2, 4, 1, 3, 5}));
  EXPECT_EQ(got0, (std::vector<double>{0, 2, 4, 1, 3, 5}));  // the root keeps its values
  // Logical (i, j) sits at storage i + 2j: 10 11 12 / 13 14 15 land at 0 2 4 / 1 3 5.
  EXPECT_EQ(storage0, (std::vector<double>{10, 13, 11, 14, 12, 15}));

  // An expanded receiver: positions shared by several logical indices end with the last of them.
  std::vector<double> expanded;
  failures = run_ranks(2, [&](std::uint64_t r) {
    if (r == 0) {
      TensorData t = tensor_of({1, 2, 3, 4, 5, 6});
      b->broadcast(r, t, 0);
    } else {
      TensorData t(Layout(ShapeVec{2, 3}, ShapeVec{0, 1}, 0), TensorData::zeros_1d(3).storage);
      b->broadcast(r, t, 0);
      expanded.assign(t.storage.as_f64().begin(), t.storage.as_f64().end());
    }
  });
  ASSERT_EQ(failures, std::vector<std::string>(2));
  EXPECT_EQ(expanded, (std::vector<double>{4, 5, 6}));
}

TEST_P(CollectivesTest, EmptyTensorsAndRankZeroTensorsAndSharedStorage) {
  auto b = make(GetParam(), 3);
  std::vector<std::vector<double>> got(3);
  // Nothing to move: the calls return and nothing changes.
  auto failures = run_ranks(3, [&](std::uint64_t r) {
    TensorData t = TensorData::zeros(ShapeVec{2, 0});
    b->all_reduce(r, t);
    b->broadcast(r, t, 1);
    EXPECT_EQ(t.shape(), (ShapeVec{2, 0}));
  });
  EXPECT_EQ(failures, std::vector<std::string>(3));
  // A tensor without axes is one value; the written tensor gets a buffer of its own.
  std::vector<std::uint8_t> kept_old(3, 0);
  failures = run_ranks(3, [&](std::uint64_t r) {
    TensorData t(Layout(ShapeVec{}, ShapeVec{}, 0), tensor_of({static_cast<double>(r + 1)}).storage);
    TensorData view = t;  // shares the buffer
    b->all_reduce(r, t);
    got[r] = values(t);
    kept_old[r] = values(view) == std::vector<double>{static_cast<double>(r + 1)} ? 1 : 0;
  });
  EXPECT_EQ(failures, std::vector<std::string>(3));
  for (std::uint64_t r = 0; r < 3; ++r) {
    EXPECT_EQ(got[r], std::vector<double>{6.0});
    EXPECT_TRUE(kept_old[r]);
  }
}

TEST_P(CollectivesTest, ARootOutOfBoundsFailsEveryRankBeforeAnythingMoves) {
  auto b = make(GetParam(), 2);
  const std::string prefix = GetParam() == "tcp" ? "collective root out of bounds" : "LocalCommunicator ";
  auto failures = run_ranks(2, [&](std::uint64_t r) {
    TensorData t = tensor_of({1});
    std::vector<TensorData> list(2, tensor_of({0}));
    EXPECT_TRUE(contains(failure_text([&] { b->reduce(r, t, 2); }), prefix));
    EXPECT_TRUE(contains(failure_text([&] { b->gather(r, t, list, 5); }), prefix));
    // The cluster is still usable.
    b->all_reduce(r, t);
    EXPECT_EQ(values(t), std::vector<double>{2.0});
  });
  EXPECT_EQ(failures, std::vector<std::string>(2));
  if (GetParam() == "local") {
    Local l(1);
    TensorData t = tensor_of({1});
    EXPECT_EQ(failure_text([&] { l.scatter(0, t, {}, 1); }), "LocalCommunicator scatter root out of bounds");
    EXPECT_EQ(failure_text([&] { l.broadcast(0, t, 1); }), "LocalCommunicator broadcast root out of bounds");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CollectivesTest, ::testing::Values("tcp", "local"),
                         [](const auto& info) { return info.param; });

// ---- large payloads: the root's peers side by side, in chunks --------------------------------------------------

// Element j of rank k: mostly ordinary values, with the order-sensitive triples of `contribution` every third
// element, so that any other order of addition changes some bits.
std::vector<double> large_contribution(std::uint64_t k, std::uint64_t numel) {
  std::vector<double> v(numel);
  for (std::uint64_t j = 0; j < numel; ++j) {
    v[j] = j % 3 == 0 ? contribution(k)[(j / 3) % 3] : static_cast<double>((j * 2654435761u + k * 97) % 1000003) * 1e-3;
  }
  return v;
}

std::vector<double> large_fold(const std::vector<std::uint64_t>& order, std::uint64_t numel) {
  std::vector<double> acc = large_contribution(order[0], numel);
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::vector<double> c = large_contribution(order[i], numel);
    for (std::uint64_t j = 0; j < numel; ++j) acc[j] = acc[j] + c[j];
  }
  return acc;
}

TEST(TcpCollectivesTest, LargePayloadsGiveTheSameBitsAsOnePeerAtATime) {
  // 600,000 elements: above the concurrent threshold and more chunks than a receiver's ring holds, with a
  // partial last chunk.
  const std::uint64_t numel = 600'000;
  for (std::uint64_t n = 2; n <= 4; ++n) {
    std::vector<TcpMesh> m = tcp_loopback_cluster_new(n, hang_guarded());
    std::vector<std::vector<double>> got(n);
    auto failures = run_ranks(n, [&](std::uint64_t r) {
      TensorData t = TensorData::from_vec({numel}, large_contribution(r, numel));
      TensorData view = t;  // shares the buffer the result must not be written into
      tcp_all_reduce(m[r], t);
      got[r] = values(t);
      EXPECT_EQ(values(view), large_contribution(r, numel));
    });
    ASSERT_EQ(failures, std::vector<std::string>(n));
    for (std::uint64_t r = 0; r < n; ++r) EXPECT_TRUE(same_bits(got[r], large_fold(ascending(n), numel))) << n;

    const std::uint64_t root = n - 1;
    failures = run_ranks(n, [&](std::uint64_t r) {
      TensorData t = TensorData::from_vec({numel}, large_contribution(r, numel));
      tcp_reduce(m[r], t, root);
      if (r == root) got[r] = values(t);
      TensorData b =
          r == root ? TensorData::from_vec({numel}, large_contribution(r, numel)) : TensorData::zeros_1d(numel);
      tcp_broadcast(m[r], b, root);
      EXPECT_EQ(values(b), large_contribution(root, numel));
    });
    ASSERT_EQ(failures, std::vector<std::string>(n));
    EXPECT_TRUE(same_bits(got[root], large_fold(root_first(n, root), numel))) << n;
  }
}

TEST(TcpCollectivesTest, AFailureInTheMiddleOfALargeAllReduceEndsEveryRank) {
  const std::uint64_t numel = 600'000;
  std::vector<TcpMesh> m = tcp_loopback_cluster_new(3, hang_guarded());
  auto failures = run_ranks(3, [&](std::uint64_t r) {
    TensorData t = TensorData::from_vec({numel}, large_contribution(r, numel));
    if (r == 2) {
      // Takes part in the size handshake, sends half of its values, then goes away.
      numel_handshake(m[2], "reduce input", 0, numel);
      const F64Values own = tensor_to_f64_vec(t);
      m[2].send_bytes(0, own.bytes().first(own.bytes().size() / 2));
      m[2].abort();
      return;
    }
    tcp_all_reduce(m[r], t);
  });
  // Rank 0 meets the end of rank 2's stream in its receiver, or a reset or broken pipe in its sender to rank 2:
  // whichever comes first is the failure it reports.
  EXPECT_TRUE(contains(failures[0], "bytes over TCP: ")) << failures[0];
  EXPECT_TRUE(contains(failures[1], "bytes over TCP")) << failures[1];
  EXPECT_EQ(failures[2], "");
}

// ---- TCP failures -------------------------------------------------------------------------------------------

TEST(TcpCollectivesTest, TheOrdersOfTheTwoBackendsDiffer) {
  // reduce with root 2 of 3: TCP adds (x2 + x0) + x1, the in-process cluster (x0 + x1) + x2.
  EXPECT_FALSE(same_bits(fold(root_first(3, 2)), fold(ascending(3))));
}

TEST(TcpCollectivesTest, ASizeDisagreementFailsEveryRankAndLeavesTheMeshUsable) {
  Tcp b(4);
  auto failures = run_ranks(4, [&](std::uint64_t r) {
    TensorData t = r >= 2 ? tensor_of({1, 2}) : tensor_of({1, 2, 3});
    b.reduce(r, t, 0);
  });
  EXPECT_EQ(failures[0], eqf("reduce input numel mismatch at rank index 2: expected 3, got 2", "2", "3"));
  for (std::uint64_t r = 1; r < 4; ++r) {
    EXPECT_EQ(failures[r], "reduce input numel handshake failed on rank " + std::to_string(r));
  }
  failures = run_ranks(4, [&](std::uint64_t r) {
    TensorData t = tensor_of({static_cast<double>(r)});
    b.all_reduce(r, t);
    EXPECT_EQ(values(t), std::vector<double>{6.0});
  });
  EXPECT_EQ(failures, std::vector<std::string>(4));
}

TEST(TcpCollectivesTest, AFailingRankMakesTheOthersFailPromptly) {
  // all_gather where rank 2 of 3 has another count: ranks 0 and 2 find it in their exchange with each other;
  // rank 1 meets the streams rank 2 shut down.
  {
    Tcp b(3);
    auto failures = run_ranks(3, [&](std::uint64_t r) {
      std::vector<TensorData> out(3, TensorData::zeros_1d(r == 2 ? 2 : 3));
      b.all_gather(r, r == 2 ? tensor_of({1, 2}) : tensor_of({1, 2, 3}), out);
    });
    EXPECT_EQ(failures[0], eqf("all_gather input numel mismatch at rank index 2: expected 3, got 2", "2", "3"));
    EXPECT_EQ(failures[2], eqf("all_gather input numel mismatch at rank index 0: expected 2, got 3", "3", "2"));
    EXPECT_TRUE(contains(failures[1], "bytes over TCP")) << failures[1];
  }
  // A root's local check fails before its handshake: the others stop waiting for it.
  {
    Tcp b(3);
    auto failures = run_ranks(3, [&](std::uint64_t r) {
      std::vector<TensorData> out(r == 0 ? 2 : 3, TensorData::zeros_1d(1));
      b.gather(r, tensor_of({1}), out, 0);
    });
    EXPECT_EQ(failures[0], eqf("gather output length mismatch on root", "2", "3"));
    EXPECT_EQ(failures[1], "failed to receive bytes over TCP: failed to fill whole buffer");
    EXPECT_EQ(failures[2], "failed to receive bytes over TCP: failed to fill whole buffer");
  }
}

// ---- interrupted waits ----------------------------------------------------------------------------------------

// A check that reports an interrupt once the peer has reached the point the case wants the wait to be at.
class InterruptWhen final : public InterruptCheck {
 public:
  explicit InterruptWhen(const std::atomic<bool>& ready) : ready_(ready) {}
  bool interrupted() override { return ready_.load(std::memory_order_acquire); }

 private:
  const std::atomic<bool>& ready_;
};

struct InterruptCase {
  const char* name;
  std::uint64_t waiter;  // the rank whose wait is interrupted; the other rank of two plays its peer by hand
  std::uint64_t numel;
  std::function<void(TcpMesh&, TensorData&)> call;
  // The peer's part up to the wait the case is about.
  std::function<void(TcpMesh&, std::uint64_t waiter, std::uint64_t numel)> peer_prelude;
};

void send_count(TcpMesh& m, std::uint64_t to, std::uint64_t count) {
  m.send_bytes(to, std::as_bytes(std::span<const std::uint64_t>(&count, 1)));
}
void recv_exactly(TcpMesh& m, std::uint64_t from, std::size_t bytes) {
  std::vector<std::byte> b(bytes);
  m.recv_bytes(from, b);
}

TEST(TcpCollectivesTest, AnInterruptedWaitClosesTheMeshAndItsPeerFailsAtOnce) {
  const std::uint64_t large = 4'000'000;  // 32 MB: more than the socket buffers take in
  const std::vector<InterruptCase> cases = {
      {"barrier, waiting for the token", 0, 1, [](TcpMesh& m, TensorData&) { tcp_barrier(m); },
       [](TcpMesh&, std::uint64_t, std::uint64_t) {}},
      {"large all_reduce, root summing", 0, large, [](TcpMesh& m, TensorData& t) { tcp_all_reduce(m, t); },
       [](TcpMesh& m, std::uint64_t w, std::uint64_t n) {
         send_count(m, w, n);
         recv_exactly(m, w, 1);  // status: the root now waits for the payload
       }},
      {"large broadcast, root waiting for its senders", 0, large,
       [](TcpMesh& m, TensorData& t) { tcp_broadcast(m, t, 0); },
       [](TcpMesh& m, std::uint64_t w, std::uint64_t n) {
         send_count(m, w, n);
         recv_exactly(m, w, 1);  // status: the root's senders now fill the socket buffers
       }},
      {"large all_reduce, peer waiting beside its sender", 1, large,
       [](TcpMesh& m, TensorData& t) { tcp_all_reduce(m, t); },
       [](TcpMesh& m, std::uint64_t w, std::uint64_t) {
         recv_exactly(m, w, 8);
         const std::byte ok{1};
         m.send_bytes(w, std::span<const std::byte>(&ok, 1));  // the reduce's status, not the broadcast's
       }},
  };
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TcpMesh> m = tcp_loopback_cluster_new(2, hang_guarded());
    const std::uint64_t w = c.waiter, p = 1 - c.waiter;
    std::atomic<bool> ready{false}, stopped{false};
    std::string peer_failure;
    std::thread peer([&] {
      c.peer_prelude(m[p], w, c.numel);
      ready.store(true, std::memory_order_release);
      while (!stopped.load(std::memory_order_acquire)) pf::sleep_for_ns(kMs);
      // Whatever the waiter sent before it stopped, then the end of its stream: not a wait until the limit.
      peer_failure = failure_text([&] { recv_exactly(m[p], w, c.numel * sizeof(double) + 16); });
    });
    InterruptWhen check(ready);
    {
      InterruptScope scope(check);
      TensorData t = TensorData::zeros_1d(c.numel);
      EXPECT_THROW(c.call(m[w], t), Interrupted);
    }
    stopped.store(true, std::memory_order_release);
    peer.join();
    EXPECT_EQ(peer_failure, "failed to receive bytes over TCP: failed to fill whole buffer");
    EXPECT_TRUE(m[w].closed());
    EXPECT_EQ(failure_text([&] { tcp_barrier(m[w]); }), "TCP mesh is closed: a call on it was interrupted");
    std::byte b{};
    EXPECT_EQ(failure_text([&] { m[w].send_bytes(p, std::span<const std::byte>(&b, 1)); }),
              "TCP mesh is closed: a call on it was interrupted");
  }
}

// ---- in-process failures ------------------------------------------------------------------------------------

TEST(LocalCollectivesTest, AFailedRankAbortsTheClusterAndWakesTheOthers) {
  Local b(3);
  auto failures = run_ranks(3, [&](std::uint64_t r) {
    TensorData t = r == 1 ? tensor_of({1, 2}) : tensor_of({1, 2, 3});
    b.all_reduce(r, t);
  });
  const std::string mismatch = eqf("all_reduce: payload numel mismatch for rank 1; expected 3, got 2", "2", "3");
  EXPECT_EQ(failures[0], mismatch);
  for (std::uint64_t r : {1u, 2u}) {
    EXPECT_EQ(failures[r], "LocalCommunicator cluster aborted: rank 0 failed: " + mismatch);
  }
  // Later operations fail at once on any rank.
  TensorData t = tensor_of({1});
  EXPECT_TRUE(contains(failure_text([&] { b.barrier(2); }), "LocalCommunicator cluster aborted: rank 0 failed"));
  EXPECT_EQ(failure_text([&] { b.c[1].shared->stage(1, tensor_of({1.0})); }),
            "LocalCommunicator staging table lock poisoned: a rank failed while holding it");
}

TEST(LocalCollectivesTest, ListChecksOfOneRankDoNotLeaveTheOthersWaiting) {
  Local b(3);
  auto failures = run_ranks(3, [&](std::uint64_t r) {
    std::vector<TensorData> out(3, TensorData::zeros_1d(3));
    if (r == 1) out[2] = TensorData::zeros_1d(2);
    b.all_gather(r, tensor_of({1, 2, 3}), out);
  });
  EXPECT_EQ(failures[1], eqf("LocalCommunicator all_gather output numel mismatch at rank 2", "2", "3"));
  for (std::uint64_t r : {0u, 2u}) EXPECT_TRUE(contains(failures[r], "LocalCommunicator cluster aborted: rank 1"));
}

TEST(LocalCollectivesTest, ARankThatNeverComesEndsTheWaitAtTheLimit) {
  Local b(2, 100 * kMs);
  EXPECT_EQ(failure_text([&] { b.barrier(0); }),
            "LocalCommunicator a barrier wait timed out after 0.1 s with 1 of 2 ranks missing");
  EXPECT_EQ(failure_text([&] { b.barrier(1); }),
            "LocalCommunicator cluster aborted: a barrier wait timed out after 0.1 s with 1 of 2 ranks missing");
  EXPECT_EQ(failure_text([] { LocalCluster::create(0); }), "LocalCommunicator world_size must be > 0");
}

TEST(LocalCollectivesTest, AnInterruptedWaitAbortsTheClusterAndWakesTheOthers) {
  // Ranks 0 and 1 of 3 wait in a barrier that rank 2 never joins; rank 0's check reports an interrupt once rank 1
  // has had time to arrive. Rank 0 stops, rank 1 fails at once, and the cluster refuses later calls.
  Local b(3);
  std::atomic<bool> ready{false};
  std::string waiting_rank;
  std::thread other([&] { waiting_rank = failure_text([&] { b.barrier(1); }); });
  std::thread timer([&] {
    pf::sleep_for_ns(100 * kMs);
    ready.store(true, std::memory_order_release);
  });
  InterruptWhen check(ready);
  {
    InterruptScope scope(check);
    EXPECT_THROW(b.barrier(0), Interrupted);
  }
  timer.join();
  other.join();
  const std::string aborted = "LocalCommunicator cluster aborted: rank 0 was interrupted";
  EXPECT_EQ(waiting_rank, aborted);
  EXPECT_EQ(failure_text([&] { b.barrier(2); }), aborted);
  EXPECT_EQ(failure_text([&] { b.barrier(0); }), aborted);
}

// A loopback cluster built while the calling thread's check reports an interrupt cancels its ranks, ends with
// Interrupted once every rank thread has ended, and gives back every descriptor it opened; a later build works.
TEST(TcpCollectivesTest, AnInterruptedLoopbackClusterBuildEndsEveryRankAndClosesWhatItOpened) {
  { std::vector<TcpMesh> warm = tcp_loopback_cluster_new(2, hang_guarded()); }  // the runtime's own descriptors
  const auto free_before = pf::free_descriptor_count();
  std::atomic<bool> ready{true};
  InterruptWhen check(ready);
  {
    InterruptScope scope(check);
    EXPECT_THROW(tcp_loopback_cluster_new(24, hang_guarded()), Interrupted);
  }
  if (free_before) {
    const auto free_after = pf::free_descriptor_count();
    ASSERT_TRUE(free_after);
    EXPECT_EQ(*free_after, *free_before);
  }
  std::vector<TcpMesh> m = tcp_loopback_cluster_new(3, hang_guarded());
  auto failures = run_ranks(3, [&](std::uint64_t r) { tcp_barrier(m[r]); });
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// A check that reports an interrupt from `delay_ns` after its first call on: the build asks it once when its wait
// starts, so the interrupt arrives during the wait.
class InterruptAfter final : public InterruptCheck {
 public:
  explicit InterruptAfter(std::uint64_t delay_ns) : delay_ns_(delay_ns) {}
  bool interrupted() override {
    const std::uint64_t now = pf::monotonic_ns();
    if (first_ns_ == 0) first_ns_ = now;
    return now - first_ns_ >= delay_ns_;
  }

 private:
  std::uint64_t delay_ns_;
  std::uint64_t first_ns_ = 0;
};

// Makes every connect() of the calling thread, and of the threads it starts from now on, fail at once with
// ECONNREFUSED, as towards an address where no one listens yet (a system-call filter of the thread's own; it
// ends with the thread). False where the filter cannot be installed.
bool refuse_connections_on_this_thread() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#else
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ECONNREFUSED & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// The build's ranks are kept waiting: the build runs on a thread whose connections are refused (and so are its
// rank threads'), so rank 0 retries with pauses until the handshake limit while rank 1 waits for a connection that
// never comes. An interrupt that arrives while the calling thread waits for its rank threads cancels them and ends
// the call with Interrupted long before that limit, instead of once rank 0 has failed there.
TEST(TcpCollectivesTest, AnInterruptEndsALoopbackClusterBuildWhoseRanksAreStillWaiting) {
  constexpr std::uint64_t kLimitNs = 4'000 * kMs;
  // Threads the runtime starts once, at its first use, start here, outside the filter.
  { std::vector<TcpMesh> warm = tcp_loopback_cluster_new(2, hang_guarded()); }
  std::string outcome = "<not run>";
  std::uint64_t elapsed_ns = 0;
  std::thread builder([&] {
    if (!refuse_connections_on_this_thread()) {
      outcome = "no filter: errno " + std::to_string(errno);
      return;
    }
    InterruptAfter check(300 * kMs);
    const std::uint64_t start = pf::monotonic_ns();
    try {
      InterruptScope scope(check);
      std::vector<TcpMesh> m = tcp_loopback_cluster_new(2, MeshTimeouts{kLimitNs, kHangGuardNs});
      outcome = "built";
    } catch (const Interrupted&) {
      outcome = "interrupted";
    } catch (const InvariantFailure& f) {
      outcome = f.message();
    }
    elapsed_ns = pf::monotonic_ns() - start;
  });
  builder.join();
  if (outcome.starts_with("no filter")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "interrupted");
  EXPECT_LT(elapsed_ns, kLimitNs / 2);
  std::vector<TcpMesh> m = tcp_loopback_cluster_new(2, hang_guarded());
  auto failures = run_ranks(2, [&](std::uint64_t r) { tcp_barrier(m[r]); });
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST(LocalCollectivesTest, BackToBackOperationsStartFromAnEmptyTable) {
  Local b(3);
  auto failures = run_ranks(3, [&](std::uint64_t r) {
    for (int i = 0; i < 20; ++i) {
      b.barrier(r);
      TensorData t = tensor_of({static_cast<double>(r)});
      b.all_reduce(r, t);
      EXPECT_EQ(values(t), std::vector<double>{3.0});
      b.broadcast(r, t, 2);
      std::vector<TensorData> in(3, tensor_of({7}));
      b.scatter(r, t, in, 1);
      EXPECT_EQ(values(t), std::vector<double>{7.0});
    }
  });
  EXPECT_EQ(failures, std::vector<std::string>(3));
  EXPECT_EQ(b.c[0].shared->staged_count(), 0u);
}

TEST(GradientSyncTest, GradientsAreAveragedWithTheRoundedReciprocal) {
  auto c = LocalCluster::create(3, kHangGuardNs);
  std::vector<Var> params(3);
  const double g[3] = {0.1, 0.7, 1.3};
  for (int r = 0; r < 3; ++r) {
    params[r] = Var::leaf(TensorData(Layout(ShapeVec{}, ShapeVec{}, 0), tensor_of({0}).storage), true);
    params[r].grad->replace(TensorData(Layout(ShapeVec{}, ShapeVec{}, 0), tensor_of({g[r]}).storage));
  }
  Var no_grad = Var::leaf(tensor_of({1}), false);
  auto failures = run_ranks(3, [&](std::uint64_t r) {
    std::vector<Var> mine = {no_grad, params[r]};
    synchronize_gradients(c[r], mine);
  });
  EXPECT_EQ(failures, std::vector<std::string>(3));
  const double expected = ((0.1 + 0.7) + 1.3) * (1.0 / 3.0);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(values(params[r].grad->snapshot())[0]),
              std::bit_cast<std::uint64_t>(expected));
    EXPECT_EQ(params[r].grad->snapshot().rank(), 0u);
  }
}

}  // namespace
}  // namespace orlix::dist
