// Failure plumbing shared by every component.
//
// Three kinds of failure stop a call. Each is raised as an `InvariantFailure` carrying its final message text;
// the Python boundary turns it into `PanicException` with exactly that text.
//   - invariant failure: a fixed message, placeholders already filled in;
//   - expectation failure: an operation's message, ": " and the diagnostic form of the error value that made
//     the operation fail;
//   - equality-check failure: two values that had to be equal were not.
// A buffer whose size follows the caller's input (scratch, copies, packed panels, plans) that cannot be allocated
// fails the call (`buffer_allocation_failure`); only a small record of fixed size that cannot be allocated ends
// the process (`allocation_failure_abort`).
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace orlix {

class InvariantFailure : public std::exception {
 public:
  explicit InvariantFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Stops the call with `message` as the whole failure text.
[[noreturn]] void invariant_failure(std::string message);

// "<message>: <diagnostic form of the error>".
[[noreturn]] void expectation_failure(std::string_view message, std::string_view error_diagnostic);

// "assertion `left == right` failed: <message>\n  left: <left>\n right: <right>".
[[noreturn]] void equality_failure(std::string_view message, std::string_view left, std::string_view right);

// Text of an equality-check failure, for callers that need it without raising.
std::string equality_failure_text(std::string_view message, std::string_view left, std::string_view right);

// Writes the report of one internal failure to standard error: "pyorlix: internal failure: <message>" and a line
// break. The Python boundary writes it for every failure it raises; native code writes it for a failure that
// ends a thread of its own instead of reaching the boundary.
void write_failure_report(std::string_view message) noexcept;

// Writes "memory allocation of <bytes> bytes failed" and a line break to standard error and ends the process.
[[noreturn]] void allocation_failure_abort(std::size_t bytes) noexcept;

// Stops the call with the failure "memory allocation of <bytes> bytes failed": for a buffer sized by the caller's
// input, so that a request the machine cannot serve leaves the process and every tensor intact.
[[noreturn]] void buffer_allocation_failure(std::size_t bytes);

}  // namespace orlix
