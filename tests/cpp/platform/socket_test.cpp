#include "platform/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "platform/poller.hpp"

namespace orlix::platform {
namespace {

TEST(SocketAddrTest, ParsesTheStandardNotationAndFormatsItBack) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1:8080"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"255.255.255.255:65535", true, "255.255.255.255:65535"},
      {"[::1]:9", true, "[::1]:9"},
      {"[fe80::1%2]:80", true, "[fe80::1%2]:80"},
      {"[::ffff:127.0.0.1]:5", true, "[::ffff:127.0.0.1]:5"},
      {"localhost:80", false, ""},       // host names are not addresses
      {"127.0.0.1", false, ""},          // no port
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:65536", false, ""},    // port out of range
      {"127.0.0.1:-1", false, ""},
      {"127.0.0.01:80", false, ""},      // leading zero
      {"127.0.0:80", false, ""},         // three octets
      {"::1:80", false, ""},             // IPv6 needs brackets
      {"[::1]80", false, ""},
      {"[fe80::1%eth0]:80", false, ""},  // the scope must be numeric
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto parsed = SocketAddr::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->to_string(), c.formatted);
    } else {
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    }
  }
}

TEST(SocketAddrTest, ComparesHostAddressesAcrossTheMappedForm) {
  auto v4 = *SocketAddr::parse("127.0.0.1:1");
  auto mapped = *SocketAddr::parse("[::ffff:127.0.0.1]:2");
  auto other = *SocketAddr::parse("127.0.0.2:1");
  EXPECT_TRUE(v4.same_ip(mapped));
  EXPECT_FALSE(v4.same_ip(other));
  EXPECT_TRUE(v4.is_loopback());
  EXPECT_TRUE(SocketAddr::parse("[::1]:1")->is_loopback());
  EXPECT_TRUE(SocketAddr::parse("0.0.0.0:1")->is_unspecified());
  EXPECT_EQ(v4.with_port(7).port(), 7);
}

TEST(SocketTest, SocketsAreNonBlockingCloseOnExecAndNeverRaiseSigpipe) {
  auto listener = tcp_listen(*SocketAddr::parse("127.0.0.1:0"), 16);
  ASSERT_TRUE(listener.has_value());
  auto addr = local_addr(*listener);
  ASSERT_TRUE(addr.has_value());
  ASSERT_NE(addr->port(), 0);

  // Nothing pending: accept would block instead of blocking.
  auto none = tcp_accept(*listener);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, EAGAIN);

  auto conn = tcp_connect_start(*addr);
  ASSERT_TRUE(conn.has_value());
  Accepted accepted;
  for (int i = 0; i < 100000; ++i) {
    auto a = tcp_accept(*listener);
    if (a) {
      accepted = std::move(*a);
      break;
    }
  }
  ASSERT_TRUE(accepted.socket.valid());
  EXPECT_TRUE(accepted.peer.is_loopback());
  for (const Socket* s : {&*listener, &conn->socket, &accepted.socket}) {
    const int fl = fcntl(s->fd(), F_GETFL);
    const int fd_flags = fcntl(s->fd(), F_GETFD);
    EXPECT_NE(fl & O_NONBLOCK, 0);
    EXPECT_NE(fd_flags & FD_CLOEXEC, 0);
  }

  ASSERT_TRUE(set_nodelay(accepted.socket, true).has_value());
  EXPECT_TRUE(*nodelay(accepted.socket));

  // An empty receive buffer would block.
  std::byte buf[4];
  auto r = socket_recv(accepted.socket, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EAGAIN);

  // Writing to a connection the peer has closed fails with EPIPE; the process keeps running with SIGPIPE at its
  // default action (which would end it).
  struct sigaction old {};
  sigaction(SIGPIPE, nullptr, &old);
  ASSERT_EQ(old.sa_handler, SIG_DFL);
  accepted.socket.close();
  std::vector<std::byte> data(1 << 16);
  OsError last{};
  for (int i = 0; i < 1000; ++i) {
    auto s = socket_send(conn->socket, data);
    if (!s && s.error().code != EAGAIN) {
      last = s.error();
      break;
    }
  }
  EXPECT_TRUE(last.code == EPIPE || last.code == ECONNRESET) << last.code;
}

TEST(SocketTest, EveryOpenSocketTakesOneOfTheFreeDescriptors) {
  auto before = free_descriptor_count();
  ASSERT_TRUE(before.has_value());
  std::vector<Socket> held;
  for (int i = 0; i < 5; ++i) held.push_back(*tcp_listen(*SocketAddr::parse("127.0.0.1:0"), 1));
  auto during = free_descriptor_count();
  held.clear();
  auto after = free_descriptor_count();
  ASSERT_TRUE(during.has_value() && after.has_value());
  EXPECT_EQ(*before - *during, 5u);
  EXPECT_EQ(*after, *before);
}

TEST(SocketTest, ResolveReadsNumericTextsDirectlyAndNamesThroughTheResolver) {
  auto numeric = resolve("127.0.0.1:5");
  ASSERT_TRUE(numeric.has_value());
  ASSERT_EQ(numeric->size(), 1u);
  EXPECT_EQ(numeric->front().to_string(), "127.0.0.1:5");
  auto named = resolve("localhost:7");
  ASSERT_TRUE(named.has_value());
  ASSERT_FALSE(named->empty());
  for (const SocketAddr& a : *named) {
    EXPECT_TRUE(a.is_loopback());
    EXPECT_EQ(a.port(), 7);
  }
  EXPECT_FALSE(resolve("localhost").has_value());
}

TEST(PollerTest, InterestIsOneShotAndRearmingReportsReadinessThatIsAlreadyThere) {
  auto ep = Epoll::create();
  auto wake = WakeFd::create();
  ASSERT_TRUE(ep && wake);
  ASSERT_TRUE(ep->add(wake->fd(), 42, Interest{true, false}).has_value());
  wake->signal();
  wake->signal();
  PollEvent ev[4];
  auto n = ep->wait(ev, 0);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(ev[0].token, 42u);
  EXPECT_TRUE(ev[0].readable);
  // Still readable, but the interest was used up.
  n = ep->wait(ev, 0);
  EXPECT_EQ(*n, 0u);
  // Re-arming reports the readiness that is still there; two signals drain as one.
  ASSERT_TRUE(ep->rearm(wake->fd(), 42, Interest{true, false}).has_value());
  n = ep->wait(ev, 0);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(wake->drain(), 2u);
  ASSERT_TRUE(ep->rearm(wake->fd(), 42, Interest{true, false}).has_value());
  n = ep->wait(ev, 0);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(ep->remove(wake->fd()).has_value());
  EXPECT_EQ(ep->remove(wake->fd()).error().code, ENOENT);
}

}  // namespace
}  // namespace orlix::platform
