#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace orlix::platform {

std::string_view OsError::kind_name() const noexcept {
  switch (code) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case ENOSYS: return "Unsupported";
    default: return "Uncategorized";
  }
}

std::string OsError::message() const {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text);
}

OsError OsError::last() noexcept { return OsError{errno}; }

}  // namespace orlix::platform
