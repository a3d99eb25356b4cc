#include "runtime/palvar/errors.hpp"

#include <array>
#include <cstdio>
#include <new>

#include "base/failure.hpp"

namespace palvar {
namespace {

constexpr std::array<std::string_view, 9> kPlatformNames = {
    "Io", "Network", "FileSystem", "PermissionDenied", "NotFound", "WouldBlock", "Interrupted", "InvalidInput",
    "Other"};
constexpr std::array<std::string_view, 9> kPlatformMessages = {
    "I/O error",          "Network error",         "File system error",
    "Permission denied",  "Resource not found",    "Operation would block",
    "Operation interrupted", "Invalid input",      "Other error"};

constexpr std::array<std::string_view, 11> kTaskNames = {
    "Cancelled",        "Panicked",         "Timeout",       "ResourceExhausted", "InvalidOperation",
    "ExecutionFailed",  "ExecutionTimeout", "ResultNotFound", "SpawnFailed",      "InvalidState",
    "AlreadyCompleted"};
constexpr std::array<std::string_view, 11> kTaskMessages = {
    "Task was cancelled",
    "Task panicked during execution",
    "Task exceeded execution time limit",
    "Task failed due to resource exhaustion",
    "Invalid operation",
    "Task execution failed: ",
    "Task execution timed out",
    "Task result not found",
    "Task failed to spawn",
    "Task is not in a valid state for the operation",
    "Task has already completed"};

constexpr std::array<std::string_view, 6> kSchedulerNames = {
    "QueueFull", "QueueEmpty", "StealFailed", "InvalidState", "SystemFailure", "InvalidScheduler"};
constexpr std::array<std::string_view, 6> kSchedulerMessages = {
    "Task queue is full", "Task queue is empty", "Work stealing failed", "Invalid scheduler state",
    "System failure: ", "Invalid scheduler reference"};

constexpr std::array<std::string_view, 9> kExecutorNames = {
    "ShuttingDown",      "AlreadyRunning",     "InvalidConfiguration", "ThreadPoolCreationFailed", "SpawnFailed",
    "ResourceExhausted", "PerformanceAnomaly", "NoSchedulerAvailable", "SchedulerError"};
constexpr std::array<std::string_view, 9> kExecutorMessages = {
    "Executor is shutting down", "Executor is already running", "Invalid executor configuration",
    "Failed to create thread pool", "Failed to spawn task: ", "Resource exhausted: ",
    "Performance anomaly: ", "No scheduler available", "Scheduler error: "};

// Code 0 to 8: ExecutionFailed(kind); the remaining variants follow in declaration order.
constexpr std::uint8_t kFirstPlainTaskCode = 9;

// `Name(payload)`, or in the alternate form the payload on its own line, every line of it indented by four
// blanks, followed by a comma, and the closing parenthesis on a line of its own.
std::string with_payload(std::string_view name, const std::string& payload, bool alternate) {
  std::string out(name);
  if (!alternate) {
    out.append("(").append(payload).append(")");
    return out;
  }
  out.append("(\n    ");
  for (char c : payload) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  out.append(",\n)");
  return out;
}

}  // namespace

std::string_view platform_error_name(PlatformErrorKind kind) noexcept {
  return kPlatformNames[static_cast<std::size_t>(kind)];
}
std::string_view platform_error_message(PlatformErrorKind kind) noexcept {
  return kPlatformMessages[static_cast<std::size_t>(kind)];
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// --- TaskError -------------------------------------------------------------------------------------------------

TaskError TaskError::of(Kind kind) noexcept {
  auto k = static_cast<std::uint8_t>(kind);
  // Variants after ExecutionFailed sit one code lower in the declaration list than in the byte.
  if (kind == Kind::ExecutionFailed) return TaskError(static_cast<std::uint8_t>(PlatformErrorKind::Io));
  return TaskError(static_cast<std::uint8_t>(kFirstPlainTaskCode + (k < 5 ? k : k - 1)));
}

TaskError TaskError::execution_failed(PlatformErrorKind cause) noexcept {
  return TaskError(static_cast<std::uint8_t>(cause));
}

TaskError::Kind TaskError::kind() const noexcept {
  if (code_ < kFirstPlainTaskCode) return Kind::ExecutionFailed;
  std::uint8_t k = static_cast<std::uint8_t>(code_ - kFirstPlainTaskCode);
  return static_cast<Kind>(k < 5 ? k : k + 1);
}

std::string TaskError::message() const {
  Kind k = kind();
  std::string out(kTaskMessages[static_cast<std::size_t>(k)]);
  if (k == Kind::ExecutionFailed) out.append(platform_error_message(cause()));
  return out;
}

std::string TaskError::diagnostic(bool alternate) const {
  Kind k = kind();
  std::string_view name = kTaskNames[static_cast<std::size_t>(k)];
  if (k == Kind::ExecutionFailed) return with_payload(name, std::string(platform_error_name(cause())), alternate);
  return std::string(name);
}

// --- SchedulerFailure ------------------------------------------------------------------------------------------

std::string SchedulerFailure::message() const {
  std::string out(kSchedulerMessages[static_cast<std::size_t>(kind_)]);
  if (kind_ == Kind::SystemFailure) out.append(text_);
  return out;
}

std::string SchedulerFailure::diagnostic(bool alternate) const {
  std::string_view name = kSchedulerNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::SystemFailure) return with_payload(name, quoted_text(text_), alternate);
  return std::string(name);
}

// --- ExecutorError ---------------------------------------------------------------------------------------------

ExecutorError ExecutorError::of(Kind kind) { return ExecutorError(kind); }

ExecutorError ExecutorError::spawn_failed(TaskError task) {
  ExecutorError e(Kind::SpawnFailed);
  e.task_ = task;
  return e;
}

ExecutorError ExecutorError::resource_exhausted(std::string text) {
  ExecutorError e(Kind::ResourceExhausted);
  e.text_ = std::move(text);
  return e;
}

ExecutorError ExecutorError::performance_anomaly(std::string text) {
  ExecutorError e(Kind::PerformanceAnomaly);
  e.text_ = std::move(text);
  return e;
}

ExecutorError ExecutorError::scheduler_error(SchedulerFailure failure) {
  ExecutorError e(Kind::SchedulerError);
  e.scheduler_ = std::move(failure);
  return e;
}

ExecutorError ExecutorError::admission_queue_full(std::uint64_t worker) {
  return resource_exhausted("worker " + std::to_string(worker) + " scheduler admission queue is full");
}

ExecutorError ExecutorError::memory_exhausted(std::size_t bytes) {
  return resource_exhausted("memory allocation of " + std::to_string(bytes) + " bytes failed");
}

std::string ExecutorError::diagnostic_with_cause() const {
  std::string out = diagnostic();
  if (!cause_.empty()) out.append(": ").append(cause_);
  return out;
}

std::string ExecutorError::message() const {
  std::string out(kExecutorMessages[static_cast<std::size_t>(kind_)]);
  switch (kind_) {
    case Kind::SpawnFailed: out.append(task_.message()); break;
    case Kind::ResourceExhausted:
    case Kind::PerformanceAnomaly: out.append(text_); break;
    case Kind::SchedulerError: out.append(scheduler_.message()); break;
    default: break;
  }
  return out;
}

std::string ExecutorError::diagnostic(bool alternate) const {
  std::string_view name = kExecutorNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::SpawnFailed: return with_payload(name, task_.diagnostic(alternate), alternate);
    case Kind::ResourceExhausted:
    case Kind::PerformanceAnomaly: return with_payload(name, quoted_text(text_), alternate);
    case Kind::SchedulerError: return with_payload(name, scheduler_.diagnostic(alternate), alternate);
    default: return std::string(name);
  }
}

// --- failures of parts --------------------------------------------------------------------------------------------

std::string failure_text(const std::exception_ptr& failure) noexcept {
  if (!failure) return {};
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const orlix::InvariantFailure& f) {
      return f.message();
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
    // The text could not be copied (no memory left): the error goes without it.
  }
  return {};
}

ExecutorError part_failure(const std::exception_ptr& failure) {
  return ExecutorError::spawn_failed(TaskError::of(TaskError::Kind::Panicked)).with_cause(failure_text(failure));
}

}  // namespace palvar
