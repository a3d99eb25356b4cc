#include "runtime/palvar/async/reactor.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "platform/clock.hpp"
#include "platform/thread.hpp"
#include "runtime/palvar/async/net.hpp"
#include "runtime/palvar/async/timer.hpp"
#include "runtime/palvar/async/wait.hpp"

namespace palvar {
namespace {

namespace pf = orlix::platform;

class CountingTarget final : public WakeTarget {
 public:
  void wake() noexcept override { woken.fetch_add(1); }
  std::atomic<int> woken{0};
};

struct Pair {
  pf::Socket a;
  pf::Socket b;
};

Pair connected_pair() {
  auto listener = pf::tcp_listen(*pf::SocketAddr::parse("127.0.0.1:0"), 4);
  auto addr = pf::local_addr(*listener);
  auto conn = pf::tcp_connect_start(*addr);
  Pair p;
  p.a = std::move(conn->socket);
  while (true) {
    auto acc = pf::tcp_accept(*listener);
    if (acc) {
      p.b = std::move(acc->socket);
      break;
    }
  }
  return p;
}

void send_byte(const pf::Socket& s) {
  const std::byte one{1};
  ASSERT_TRUE(pf::socket_send(s, std::span<const std::byte>(&one, 1)).has_value());
}

// Turns with a zero limit until `pred` holds (a bounded number of turns, for data still in flight on loopback).
template <class Pred>
void turn_until(Reactor& r, Pred pred) {
  for (int i = 0; i < 100000 && !pred(); ++i) ASSERT_TRUE(r.turn(0).has_value());
}

TEST(ReactorTest, InterestIsOneShotSoUnreadDataDoesNotSpinTheReactor) {
  auto r = Reactor::create();
  ASSERT_TRUE(r.has_value());
  Reactor& reactor = **r;
  Pair p = connected_pair();
  send_byte(p.a);
  auto t = std::make_shared<CountingTarget>();
  ASSERT_TRUE(reactor.register_waker(p.b.fd(), pf::Interest{true, false}, Waker(t)).has_value());
  turn_until(reactor, [&] { return t->woken.load() == 1; });
  EXPECT_EQ(t->woken.load(), 1);
  const std::uint64_t events = reactor.stats().events.load();
  // The byte is still unread, but nobody waits: further turns report nothing.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reactor.turn(0).has_value());
  EXPECT_EQ(reactor.stats().events.load(), events);
  EXPECT_EQ(reactor.event_count(p.b.fd()), 1u);
  // A new wait is served at once from the data that is there.
  ASSERT_TRUE(reactor.register_waker(p.b.fd(), pf::Interest{true, false}, Waker(t)).has_value());
  ASSERT_TRUE(reactor.turn(0).has_value());
  EXPECT_EQ(t->woken.load(), 2);
}

TEST(ReactorTest, ASecondWaitOnOneDirectionReplacesTheFirstWaker) {
  auto reactor = *Reactor::create();
  Pair p = connected_pair();
  auto older = std::make_shared<CountingTarget>();
  auto newer = std::make_shared<CountingTarget>();
  ASSERT_TRUE(reactor->register_waker(p.b.fd(), pf::Interest{true, false}, Waker(older)).has_value());
  ASSERT_TRUE(reactor->register_waker(p.b.fd(), pf::Interest{true, false}, Waker(newer)).has_value());
  send_byte(p.a);
  turn_until(*reactor, [&] { return newer->woken.load() == 1; });
  EXPECT_EQ(newer->woken.load(), 1);
  EXPECT_EQ(older->woken.load(), 0);
}

TEST(ReactorTest, ReadAndWriteWaitersOfOneSocketAreServedSeparately) {
  auto reactor = *Reactor::create();
  Pair p = connected_pair();
  auto reader = std::make_shared<CountingTarget>();
  auto writer = std::make_shared<CountingTarget>();
  ASSERT_TRUE(reactor->register_waker(p.b.fd(), pf::Interest{true, false}, Waker(reader)).has_value());
  ASSERT_TRUE(reactor->register_waker(p.b.fd(), pf::Interest{false, true}, Waker(writer)).has_value());
  // Writable at once: the writer is woken and the socket stays armed for the reader.
  turn_until(*reactor, [&] { return writer->woken.load() == 1; });
  EXPECT_EQ(writer->woken.load(), 1);
  EXPECT_EQ(reader->woken.load(), 0);
  send_byte(p.a);
  turn_until(*reactor, [&] { return reader->woken.load() == 1; });
  EXPECT_EQ(reader->woken.load(), 1);
  EXPECT_EQ(writer->woken.load(), 1);
}

TEST(ReactorTest, ConcurrentFirstRegistrationsOfOneSocketLoseNoWaker) {
  auto reactor = *Reactor::create();
  for (int round = 0; round < 20; ++round) {
    Pair p = connected_pair();
    auto reader = std::make_shared<CountingTarget>();
    auto writer = std::make_shared<CountingTarget>();
    std::atomic<int> go{0};
    auto other = pf::spawn_thread("test-register", 0, [&] {
      go.fetch_add(1);
      while (go.load() < 2) pf::yield_now();
      ASSERT_TRUE(reactor->register_waker(p.b.fd(), pf::Interest{false, true}, Waker(writer)).has_value());
    });
    go.fetch_add(1);
    while (go.load() < 2) pf::yield_now();
    ASSERT_TRUE(reactor->register_waker(p.b.fd(), pf::Interest{true, false}, Waker(reader)).has_value());
    other->join();
    send_byte(p.a);
    turn_until(*reactor, [&] { return reader->woken.load() == 1 && writer->woken.load() == 1; });
    ASSERT_EQ(reader->woken.load(), 1) << round;
    ASSERT_EQ(writer->woken.load(), 1) << round;
    reactor->deregister(p.b.fd());
  }
}

TEST(ReactorTest, AHangUpWakesTheReaderAndTheWriter) {
  auto reactor = *Reactor::create();
  Pair p = connected_pair();
  // Fill the send buffer so that the writer really waits.
  std::vector<std::byte> chunk(1 << 16);
  while (pf::socket_send(p.b, chunk)) {
  }
  auto reader = std::make_shared<CountingTarget>();
  auto writer = std::make_shared<CountingTarget>();
  ASSERT_TRUE(reactor->register_waker(p.b.fd(), pf::Interest{true, false}, Waker(reader)).has_value());
  ASSERT_TRUE(reactor->register_waker(p.b.fd(), pf::Interest{false, true}, Waker(writer)).has_value());
  ASSERT_TRUE(reactor->turn(0).has_value());
  EXPECT_EQ(reader->woken.load() + writer->woken.load(), 0);
  ASSERT_TRUE(pf::shutdown_socket(p.b).has_value());
  turn_until(*reactor, [&] { return reader->woken.load() == 1 && writer->woken.load() == 1; });
  EXPECT_EQ(reader->woken.load(), 1);
  EXPECT_EQ(writer->woken.load(), 1);
}

TEST(ReactorTest, AFailedWaitWakesEveryWaiterAndFailsLaterRegistrations) {
  auto reactor = *Reactor::create();
  Pair p = connected_pair();
  auto t = std::make_shared<CountingTarget>();
  ASSERT_TRUE(reactor->register_waker(p.b.fd(), pf::Interest{true, false}, Waker(t)).has_value());
  // Break the poller under the reactor: its descriptor now names a pipe, so the next wait fails (EINVAL).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int epfd = reactor->poller_fd_for_testing();
  ASSERT_GE(epfd, 0);
  ASSERT_GE(dup2(fds[0], epfd), 0);
  auto run = reactor->run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(t->woken.load(), 1);
  auto later = reactor->register_waker(p.a.fd(), pf::Interest{true, false}, Waker(t));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().code, EINVAL);
  close(fds[0]);
  close(fds[1]);
}

TEST(ReactorTest, RunningTwiceFailsAndAnIdleReactorSleeps) {
  auto reactor = *Reactor::create();
  std::atomic<bool> done{false};
  auto thread = pf::spawn_thread("test-reactor", 0, [&] {
    EXPECT_TRUE(reactor->run().has_value());
    done.store(true);
  });
  while (reactor->stats().started_at_ns.load() == 0) pf::yield_now();
  auto second = reactor->run();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().describe(), "Reactor already started");
  // With a readable socket nobody waits for, the reactor still makes no turn.
  Pair p = connected_pair();
  send_byte(p.a);
  auto t = std::make_shared<CountingTarget>();
  ASSERT_TRUE(reactor->register_waker(p.b.fd(), pf::Interest{true, false}, Waker(t)).has_value());
  while (t->woken.load() == 0) pf::yield_now();
  const std::uint64_t turns = reactor->stats().turns.load();
  pf::sleep_for_ns(30'000'000);
  EXPECT_LE(reactor->stats().turns.load(), turns + 1);
  reactor->stop();
  thread->join();
  EXPECT_TRUE(done.load());
}

// ---- sockets through the process-wide reactor -------------------------------------------------------------

TEST(NetTest, BlockedReadsAreWokenAndClosedStreamsLeaveTheReactor) {
  auto listener = TcpListener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  auto addr = listener->local_addr();
  ASSERT_TRUE(addr.has_value());
  EXPECT_TRUE(addr->is_loopback());
  EXPECT_NE(addr->port(), 0);

  ConnectStep connect(addr->to_string());
  auto client = block_on(connect);
  ASSERT_TRUE(client.has_value());
  AcceptStep accept = listener->accept();
  auto server = block_on(accept);
  ASSERT_TRUE(server.has_value());
  TcpStream& s = server->first;
  EXPECT_EQ(s.connection_id(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(*pf::nodelay(s.socket()));
  EXPECT_EQ(listener->stats()->connections_open.load(), 1u);

  // A reader waits on the reactor until the other thread writes.
  std::byte buf[3];
  auto writer = pf::spawn_thread("test-writer", 0, [&] {
    const std::byte data[3] = {std::byte{7}, std::byte{8}, std::byte{9}};
    auto step = poll_fn([&](Context& cx) { return client->poll_write(data, cx); });
    EXPECT_EQ(*block_on(step), 3u);
  });
  std::size_t got = 0;
  while (got < 3) {
    auto step = poll_fn([&](Context& cx) { return s.poll_read(std::span(buf).subspan(got), cx); });
    auto n = block_on(step);
    ASSERT_TRUE(n.has_value());
    got += *n;
  }
  writer->join();
  EXPECT_EQ(buf[2], std::byte{9});
  EXPECT_EQ(s.bytes_received(), 3u);
  EXPECT_EQ(listener->stats()->bytes_received.load(), 3u);
  EXPECT_EQ(listener->registry()->stats_of(0)->bytes_received, 3u);

  // A read that has to wait registers the socket; dropping the stream takes it out again.
  const int fd = s.socket().fd();
  {
    auto step = poll_fn([&](Context& cx) { return s.poll_read(buf, cx); });
    Waker w(std::make_shared<CountingTarget>());
    Context cx{w};
    EXPECT_FALSE(step.poll(cx).has_value());
  }
  ASSERT_NE(Reactor::global(), nullptr);
  EXPECT_TRUE(Reactor::global()->has_registration(fd));
  server.value().first = TcpStream();
  EXPECT_FALSE(Reactor::global()->has_registration(fd));
  EXPECT_EQ(listener->stats()->connections_open.load(), 0u);
  EXPECT_EQ(listener->registry()->open_count(), 0u);

  // The peer's end of stream reads as 0 bytes.
  auto eof = poll_fn([&](Context& cx) { return client->poll_read(buf, cx); });
  EXPECT_EQ(*block_on(eof), 0u);
}

TEST(NetTest, TheRegistryKeepsReservationsAndRecordsWithinTheLimit) {
  ConnectionRegistry reg(1000);
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(reg.try_reserve());
  const std::uint64_t id = [&] {
    EXPECT_TRUE(reg.try_reserve());
    return reg.register_connection(*pf::SocketAddr::parse("127.0.0.1:1"));
  }();
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(reg.reserved(), 999u);
  EXPECT_FALSE(reg.try_reserve());  // the 1001st
  EXPECT_TRUE(reg.remove(id));
  EXPECT_FALSE(reg.remove(id));
  EXPECT_TRUE(reg.try_reserve());
  EXPECT_EQ(reg.register_connection(*pf::SocketAddr::parse("127.0.0.1:2")), 1u);  // ids keep counting

  ConnectionRegistry unlimited(std::nullopt);
  EXPECT_TRUE(unlimited.try_reserve());
  EXPECT_EQ(unlimited.reserved(), 0u);
}

TEST(NetTest, APendingAcceptHoldsASlotUntilItIsDropped) {
  auto listener = TcpListener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  {
    AcceptStep accept = listener->accept();
    Waker w(std::make_shared<CountingTarget>());
    Context cx{w};
    EXPECT_FALSE(accept.poll(cx).has_value());
    EXPECT_EQ(listener->registry()->reserved(), 1u);
  }
  EXPECT_EQ(listener->registry()->reserved(), 0u);
}

TEST(NetTest, TheThousandAndFirstOpenConnectionIsRefusedUntilOneIsDropped) {
  // Two descriptors per connection: raise the soft limit where the hard one allows it.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2200) {
    if (files.rlim_max < 2200) GTEST_SKIP() << "fewer than 2200 descriptors allowed";
    files.rlim_cur = 2200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  auto listener = TcpListener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const pf::SocketAddr addr = *listener->local_addr();
  std::vector<pf::Socket> clients;
  std::vector<TcpStream> streams;
  for (int i = 0; i < 1001; ++i) {
    auto c = pf::tcp_connect_start(addr);
    ASSERT_TRUE(c.has_value());
    clients.push_back(std::move(c->socket));
    if (i == 1000) break;  // the last one waits in the backlog
    AcceptStep accept = listener->accept();
    auto got = block_on(accept);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first.connection_id(), std::optional<std::uint64_t>(static_cast<std::uint64_t>(i)));
    streams.push_back(std::move(got->first));
  }
  {
    AcceptStep accept = listener->accept();
    auto refused = block_on(accept);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().describe(), "Connection limit reached");
    EXPECT_EQ(refused.error().kind_name(), "WouldBlock");
  }
  streams.pop_back();
  AcceptStep accept = listener->accept();
  auto got = block_on(accept);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.connection_id(), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(listener->stats()->connections_accepted.load(), 1001u);
  EXPECT_EQ(listener->stats()->connections_open.load(), 1000u);
}

TEST(NetTest, ConcurrentFirstUsesStartOneReactorThreadAndOneTimerThread) {
  std::vector<std::thread> threads;
  std::atomic<int> go{0};
  std::vector<Reactor*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      go.fetch_add(1);
      while (go.load() < 8) pf::yield_now();
      seen[static_cast<std::size_t>(i)] = Reactor::global();
      TimerDriver::global();
    });
  }
  for (auto& t : threads) t.join();
  for (Reactor* r : seen) EXPECT_EQ(r, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  // Thread names as the system keeps them (the first 15 bytes).
  auto count = [](const std::string& name) {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      std::getline(comm, line);
      if (line == name) ++n;
    }
    closedir(dir);
    return n;
  };
  // A new thread names itself as it starts: wait (boundedly) until both have.
  const std::uint64_t limit = pf::monotonic_ns() + 10'000'000'000ull;
  while ((count("palvar-global-r") < 1 || count("palvar-timer-dr") < 1) && pf::monotonic_ns() < limit) {
    pf::yield_now();
  }
  EXPECT_EQ(count("palvar-global-r"), 1);
  EXPECT_EQ(count("palvar-timer-dr"), 1);
}

TEST(NetTest, BindingANameUsesItsFirstAddressAndConnectFailuresAreReported) {
  auto first = pf::resolve("localhost:0");
  ASSERT_TRUE(first.has_value() && !first->empty());
  auto listener = TcpListener::bind("localhost:0");
  ASSERT_TRUE(listener.has_value());
  EXPECT_TRUE(listener->local_addr()->same_ip(first->front()));

  // A port nobody listens on: refused.
  auto probe = TcpListener::bind("127.0.0.1:0");
  const std::string dead = probe->local_addr()->to_string();
  probe = TcpListener::bind("127.0.0.1:0");  // the old port is closed now
  ConnectStep connect(dead);
  auto refused = block_on(connect);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind_name(), "ConnectionRefused");

  // An attempt whose source port is the port it connects to joins itself when nobody listens there (on every
  // attempt, not only by bad luck with an ephemeral port): refused too, never a stream to itself.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = TcpListener::bind("127.0.0.1:0");
    const pf::SocketAddr self = *port->local_addr();
    port = TcpListener::bind("127.0.0.1:0");
    ConnectStep loop(self.to_string(), self);
    auto met = block_on(loop);
    ASSERT_FALSE(met.has_value()) << "connected to " << met->peer().to_string();
    EXPECT_EQ(met.error().kind_name(), "ConnectionRefused");
  }

  auto bad = TcpListener::bind("no-such-host.invalid:1");
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace palvar
