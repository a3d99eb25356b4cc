#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace orlix::platform {

Expected<void, OsError> os_random_bytes(void* buf, std::size_t len) noexcept {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Unexpected(OsError{errno});
    }
    p += got;
    len -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace orlix::platform
