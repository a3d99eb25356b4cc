// Errors of the asynchronous network layer: an operating-system error, or one the layer makes itself (a stream
// that ended early, a wait that ran out of time, a limit that was reached).
#pragma once

#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace palvar {

class IoError {
 public:
  enum class Kind : std::uint8_t {
    Os,             // `os()` holds the system's error number
    UnexpectedEof,  // the peer closed the stream before the expected bytes arrived
    WriteZero,      // a write accepted no bytes
    TimedOut,       // a bounded wait ran out
    Cancelled,      // the wait was given up on request
    WouldBlock,     // a limit refused the operation at once
    InvalidInput,   // an address or argument that cannot be used
    Other,
  };

  static IoError os(orlix::platform::OsError e) { return IoError(Kind::Os, e, {}); }
  static IoError make(Kind kind, std::string text) { return IoError(kind, {}, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  orlix::platform::OsError os_error() const noexcept { return os_; }
  // Coarse class by name: the system's for `Os` ("ConnectionRefused", "BrokenPipe"...), else the kind's name.
  std::string_view kind_name() const noexcept;
  // "<system text> (os error <n>)" for system errors, else the layer's own text.
  std::string describe() const;

 private:
  IoError(Kind kind, orlix::platform::OsError os, std::string text) : kind_(kind), os_(os), text_(std::move(text)) {}
  Kind kind_;
  orlix::platform::OsError os_;
  std::string text_;
};

}  // namespace palvar
