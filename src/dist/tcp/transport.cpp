#include "dist/tcp/transport.hpp"

#include <algorithm>

#include "dist/tcp/mesh.hpp"
#include "platform/clock.hpp"

namespace orlix::dist {

using palvar::IoError;

void throw_cancelled() { throw CancelledFailure("the wait was cancelled because another rank failed"); }

namespace {

// One chunk at a time; `op(span, cx)` is the stream's poll_read or poll_write.
template <class Bytes, class Op>
orlix::Expected<void, IoError> transfer_all(Bytes bytes, std::optional<std::uint64_t> deadline_ns,
                                            std::uint64_t step_limit_ns, palvar::CancelToken* cancel, Op op,
                                            const char* zero_text, IoError::Kind zero_kind, const char* idle_text) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::uint64_t limit = orlix::platform::monotonic_ns() + step_limit_ns;
    if (deadline_ns) limit = std::min(limit, *deadline_ns);
    auto step = palvar::poll_fn([&](palvar::Context& cx) { return op(bytes.subspan(done), cx); });
    auto n = wait_io(step, limit, cancel);
    if (!n) {
      if (n.error().kind() == IoError::Kind::TimedOut) {
        return orlix::Unexpected(IoError::make(IoError::Kind::TimedOut,
                                               std::string(idle_text) + " " + duration_text(step_limit_ns)));
      }
      return orlix::Unexpected(n.error());
    }
    if (*n == 0) return orlix::Unexpected(IoError::make(zero_kind, zero_text));
    done += *n;
  }
  return {};
}

}  // namespace

orlix::Expected<void, IoError> write_all(palvar::TcpStream& stream, std::span<const std::byte> bytes,
                                         std::optional<std::uint64_t> deadline_ns, std::uint64_t step_limit_ns,
                                         palvar::CancelToken* cancel) {
  return transfer_all(
      bytes, deadline_ns, step_limit_ns, cancel,
      [&](std::span<const std::byte> rest, palvar::Context& cx) { return stream.poll_write(rest, cx); },
      "failed to write whole buffer", IoError::Kind::WriteZero, "timed out: the peer accepted no data for");
}

orlix::Expected<void, IoError> read_exact(palvar::TcpStream& stream, std::span<std::byte> buffer,
                                          std::optional<std::uint64_t> deadline_ns, std::uint64_t step_limit_ns,
                                          palvar::CancelToken* cancel) {
  return transfer_all(
      buffer, deadline_ns, step_limit_ns, cancel,
      [&](std::span<std::byte> rest, palvar::Context& cx) { return stream.poll_read(rest, cx); },
      "failed to fill whole buffer", IoError::Kind::UnexpectedEof, "timed out: no data arrived for");
}

}  // namespace orlix::dist
