#include "base/failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace orlix {

void invariant_failure(std::string message) { throw InvariantFailure(std::move(message)); }

void expectation_failure(std::string_view message, std::string_view error_diagnostic) {
  std::string text;
  text.reserve(message.size() + 2 + error_diagnostic.size());
  text.append(message).append(": ").append(error_diagnostic);
  throw InvariantFailure(std::move(text));
}

std::string equality_failure_text(std::string_view message, std::string_view left, std::string_view right) {
  std::string text = "assertion `left == right` failed: ";
  text.append(message).append("\n  left: ").append(left).append("\n right: ").append(right);
  return text;
}

void equality_failure(std::string_view message, std::string_view left, std::string_view right) {
  throw InvariantFailure(equality_failure_text(message, left, right));
}

void write_failure_report(std::string_view message) noexcept {
  std::fprintf(stderr, "pyorlix: internal failure: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void allocation_failure_abort(std::size_t bytes) noexcept {
  // No allocation on this path: the process is out of memory.
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", bytes);
  std::fflush(stderr);
  std::abort();
}

void buffer_allocation_failure(std::size_t bytes) {
  throw InvariantFailure("memory allocation of " + std::to_string(bytes) + " bytes failed");
}

}  // namespace orlix
