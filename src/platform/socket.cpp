#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace orlix::platform {
namespace {

static_assert(sizeof(sockaddr_in6) <= 28 && sizeof(sockaddr_in) <= 28);

constexpr const char* kSyntax = "invalid socket address syntax";

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Splits "host:port" / "[host]:port" into its host (brackets removed) and port texts.
bool split_host_port(std::string_view text, std::string_view& host, std::string_view& port, bool& bracketed) {
  bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return host.find(':') == std::string_view::npos;  // an IPv6 address needs its brackets
}

Expected<Socket, OsError> new_stream_socket(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Unexpected(OsError::last());
  return Socket(fd);
}

Expected<SocketAddr, OsError> read_name(const Socket& s, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return Unexpected(OsError::last());
  SocketAddr a;
  if (!a.assign_raw(&ss, len)) return Unexpected(OsError{EAFNOSUPPORT});
  return a;
}

}  // namespace

// ---- SocketAddr -----------------------------------------------------------------------------------------------

SocketAddr SocketAddr::ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept {
  SocketAddr a;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  std::memcpy(&sin.sin_addr, octets.data(), 4);
  std::memcpy(a.storage_.data(), &sin, sizeof sin);
  a.family_ = kIpv4;
  return a;
}

SocketAddr SocketAddr::ipv6(std::array<std::uint8_t, 16> bytes, std::uint16_t port, std::uint32_t scope) noexcept {
  SocketAddr a;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  sin6.sin6_scope_id = scope;
  std::memcpy(&sin6.sin6_addr, bytes.data(), 16);
  std::memcpy(a.storage_.data(), &sin6, sizeof sin6);
  a.family_ = kIpv6;
  return a;
}

Expected<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
  std::string_view host, port_text;
  bool bracketed = false;
  std::uint16_t port = 0;
  if (!split_host_port(text, host, port_text, bracketed) || !parse_port(port_text, port)) {
    return Unexpected(std::string(kSyntax));
  }
  if (!bracketed) {
    // inet_pton reads exactly four dotted decimal octets and refuses leading zeros.
    std::string h(host);
    in_addr a4{};
    if (::inet_pton(AF_INET, h.c_str(), &a4) != 1) return Unexpected(std::string(kSyntax));
    std::array<std::uint8_t, 4> o{};
    std::memcpy(o.data(), &a4, 4);
    return ipv4(o, port);
  }
  std::uint32_t scope = 0;
  std::size_t pct = host.find('%');
  if (pct != std::string_view::npos) {
    std::string_view s = host.substr(pct + 1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), scope);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return Unexpected(std::string(kSyntax));
    host = host.substr(0, pct);
  }
  std::string h(host);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return Unexpected(std::string(kSyntax));
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &a6, 16);
  return ipv6(b, port, scope);
}

std::uint16_t SocketAddr::port() const noexcept {
  if (is_ipv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(storage_.data())->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(storage_.data())->sin6_port);
}

SocketAddr SocketAddr::with_port(std::uint16_t port) const noexcept {
  SocketAddr a = *this;
  if (is_ipv4()) reinterpret_cast<sockaddr_in*>(a.storage_.data())->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(a.storage_.data())->sin6_port = htons(port);
  return a;
}

std::span<const std::uint8_t> SocketAddr::ip_bytes() const noexcept {
  if (is_ipv4()) {
    return {reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(storage_.data())->sin_addr),
            4};
  }
  return {reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(storage_.data())->sin6_addr),
          16};
}

namespace {
// The IPv4 form of an address when it has one (IPv4 itself or IPv4-mapped IPv6).
std::span<const std::uint8_t> as_v4(std::span<const std::uint8_t> ip) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) return ip.subspan(12);
  return ip;
}
}  // namespace

bool SocketAddr::same_ip(const SocketAddr& other) const noexcept {
  auto a = as_v4(ip_bytes());
  auto b = as_v4(other.ip_bytes());
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool SocketAddr::is_loopback() const noexcept {
  auto ip = as_v4(ip_bytes());
  if (ip.size() == 4) return ip[0] == 127;
  static constexpr std::uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), kOne, 16) == 0;
}

bool SocketAddr::is_unspecified() const noexcept {
  auto ip = ip_bytes();
  return std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; });
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_ipv4()) {
    ::inet_ntop(AF_INET, ip_bytes().data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  ::inet_ntop(AF_INET6, ip_bytes().data(), buf, sizeof buf);
  std::string out = "[";
  out += buf;
  std::uint32_t scope = reinterpret_cast<const sockaddr_in6*>(storage_.data())->sin6_scope_id;
  if (scope != 0) {
    out.push_back('%');
    out.append(std::to_string(scope));
  }
  out.append("]:");
  out.append(std::to_string(port()));
  return out;
}

std::uint32_t SocketAddr::raw_len() const noexcept {
  return is_ipv4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool SocketAddr::assign_raw(const void* raw, std::uint32_t len) noexcept {
  sa_family_t family = reinterpret_cast<const sockaddr*>(raw)->sa_family;
  if (family == AF_INET && len >= sizeof(sockaddr_in)) {
    storage_.fill(0);
    std::memcpy(storage_.data(), raw, sizeof(sockaddr_in));
    family_ = kIpv4;
    return true;
  }
  if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    storage_.fill(0);
    std::memcpy(storage_.data(), raw, sizeof(sockaddr_in6));
    family_ = kIpv6;
    return true;
  }
  return false;
}

bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept {
  if (a.family_ != b.family_ || a.port() != b.port() || !a.same_ip(b)) return false;
  if (a.is_ipv4()) return true;
  return reinterpret_cast<const sockaddr_in6*>(a.storage_.data())->sin6_scope_id ==
         reinterpret_cast<const sockaddr_in6*>(b.storage_.data())->sin6_scope_id;
}

// ---- resolve --------------------------------------------------------------------------------------------------

Expected<std::vector<SocketAddr>, ResolveError> resolve(std::string_view host_port) {
  if (auto numeric = SocketAddr::parse(host_port)) return std::vector<SocketAddr>{*numeric};
  std::string_view host, port_text;
  bool bracketed = false;
  std::uint16_t port = 0;
  if (!split_host_port(host_port, host, port_text, bracketed) || !parse_port(port_text, port)) {
    return Unexpected(ResolveError{EAI_NONAME, {}, "invalid socket address"});
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string h(host);
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    ResolveError e{rc, {}, {}};
    if (rc == EAI_SYSTEM) {
      e.os = OsError::last();
      e.text = e.os.message();
    } else {
      e.text = ::gai_strerror(rc);
    }
    return Unexpected(std::move(e));
  }
  std::vector<SocketAddr> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SocketAddr a;
    if (a.assign_raw(ai->ai_addr, static_cast<std::uint32_t>(ai->ai_addrlen))) out.push_back(a.with_port(port));
  }
  ::freeaddrinfo(list);
  return out;
}

// ---- Socket ---------------------------------------------------------------------------------------------------

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

int Socket::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() noexcept {
  if (fd_ >= 0) ::close(release());  // Linux releases the descriptor even when close reports EINTR
}

Expected<Socket, OsError> tcp_listen(const SocketAddr& addr, int backlog) {
  auto s = new_stream_socket(addr.is_ipv4() ? AF_INET : AF_INET6);
  if (!s) return s;
  int one = 1;
  if (::setsockopt(s->fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Unexpected(OsError::last());
  if (::bind(s->fd(), static_cast<const sockaddr*>(addr.raw()), addr.raw_len()) != 0) {
    return Unexpected(OsError::last());
  }
  if (::listen(s->fd(), backlog) != 0) return Unexpected(OsError::last());
  return s;
}

Expected<Accepted, OsError> tcp_accept(const Socket& listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd;
  do {
    fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(OsError::last());
  Accepted a{Socket(fd), {}};
  if (!a.peer.assign_raw(&ss, len)) return Unexpected(OsError{EAFNOSUPPORT});
  return a;
}

Expected<Connecting, OsError> tcp_connect_start(const SocketAddr& to, const SocketAddr* from) {
  auto s = new_stream_socket(to.is_ipv4() ? AF_INET : AF_INET6);
  if (!s) return Unexpected(s.error());
  if (from != nullptr && ::bind(s->fd(), static_cast<const sockaddr*>(from->raw()), from->raw_len()) != 0) {
    return Unexpected(OsError::last());
  }
  // An interrupted connect goes on in the background, like one that is merely in progress.
  int rc = ::connect(s->fd(), static_cast<const sockaddr*>(to.raw()), to.raw_len());
  if (rc == 0) return Connecting{std::move(*s), false};
  if (errno == EINPROGRESS || errno == EINTR) return Connecting{std::move(*s), true};
  return Unexpected(OsError::last());
}

Expected<void, OsError> take_socket_error(const Socket& socket) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Unexpected(OsError::last());
  if (err != 0) return Unexpected(OsError{err});
  return {};
}

Expected<std::size_t, OsError> socket_send(const Socket& socket, std::span<const std::byte> bytes) {
  const std::size_t n = std::min(bytes.size(), kMaxIoChunk);
  ssize_t rc;
  do {
    rc = ::send(socket.fd(), bytes.data(), n, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Unexpected(OsError::last());
  return static_cast<std::size_t>(rc);
}

Expected<std::size_t, OsError> socket_recv(const Socket& socket, std::span<std::byte> buffer) {
  const std::size_t n = std::min(buffer.size(), kMaxIoChunk);
  ssize_t rc;
  do {
    rc = ::recv(socket.fd(), buffer.data(), n, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Unexpected(OsError::last());
  return static_cast<std::size_t>(rc);
}

Expected<void, OsError> set_nodelay(const Socket& socket, bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return Unexpected(OsError::last());
  return {};
}

Expected<bool, OsError> nodelay(const Socket& socket) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0) return Unexpected(OsError::last());
  return v != 0;
}

Expected<SocketAddr, OsError> local_addr(const Socket& socket) { return read_name(socket, false); }
Expected<SocketAddr, OsError> peer_addr(const Socket& socket) { return read_name(socket, true); }

Expected<void, OsError> shutdown_socket(const Socket& socket) {
  if (::shutdown(socket.fd(), SHUT_RDWR) != 0) return Unexpected(OsError::last());
  return {};
}

Expected<std::uint64_t, OsError> free_descriptor_count() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Unexpected(OsError::last());
  if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  const std::uint64_t cap = limit.rlim_cur;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return Unexpected(OsError::last());
  const int own = ::dirfd(dir);  // open only while the list is read
  std::uint64_t used = 0;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    std::uint64_t fd = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size()) continue;  // "." and ".."
    if (fd != static_cast<std::uint64_t>(own) && fd < cap) ++used;
  }
  const OsError failed = OsError::last();
  ::closedir(dir);
  if (failed.code != 0) return Unexpected(failed);
  return cap - std::min(cap, used);
}

}  // namespace orlix::platform
