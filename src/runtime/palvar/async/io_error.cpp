#include "runtime/palvar/async/io_error.hpp"

namespace palvar {

std::string_view IoError::kind_name() const noexcept {
  switch (kind_) {
    case Kind::Os: return os_.kind_name();
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::WriteZero: return "WriteZero";
    case Kind::TimedOut: return "TimedOut";
    case Kind::Cancelled: return "Interrupted";
    case Kind::WouldBlock: return "WouldBlock";
    case Kind::InvalidInput: return "InvalidInput";
    case Kind::Other: break;
  }
  return "Other";
}

std::string IoError::describe() const {
  if (kind_ == Kind::Os) return os_.message() + " (os error " + std::to_string(os_.code) + ")";
  return text_;
}

}  // namespace palvar
