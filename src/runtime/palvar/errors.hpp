// The task runtime's error values.
//
// Four closed enumerations carry every failure of the runtime: `ExecutorError` (the executor as a whole:
// construction, submission, parallel calls), `TaskError` (what became of one task), `SchedulerFailure` (the
// queues and the stealing machinery) and `PlatformErrorKind` (a coarse class of an operating-system failure).
// They nest one way only: `ExecutorError::SpawnFailed` carries a `TaskError`, `ExecutorError::SchedulerError`
// a `SchedulerFailure`, `TaskError::ExecutionFailed` a `PlatformErrorKind`.
//
// Every value has two renderings: `message()`, a sentence for people, and `diagnostic()`, the variant name with
// its payload's diagnostic form in parentheses (text payloads quoted and escaped). Callers that cannot recover
// put the diagnostic form after their own text, e.g. "palvar global executor: for_each_index_with: ShuttingDown".
//
// An `ExecutorError` may also carry a cause: the text of the failure that led to it (what a failed part of a
// parallel call raised). The cause is not part of the value (neither rendering shows it, and equality ignores it);
// `diagnostic_with_cause()` puts it after the diagnostic form, for the failure texts that reach people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace palvar {

enum class PlatformErrorKind : std::uint8_t {
  Io = 0,
  Network = 1,
  FileSystem = 2,
  PermissionDenied = 3,
  NotFound = 4,
  WouldBlock = 5,
  Interrupted = 6,
  InvalidInput = 7,
  Other = 8,
};

std::string_view platform_error_name(PlatformErrorKind kind) noexcept;
std::string_view platform_error_message(PlatformErrorKind kind) noexcept;

// One byte: the codes 0 to 8 are `ExecutionFailed` with the `PlatformErrorKind` of the same code, the other ten
// variants take the codes 9 to 18 in declaration order.
class TaskError {
 public:
  enum class Kind : std::uint8_t {
    Cancelled,
    Panicked,
    Timeout,
    ResourceExhausted,
    InvalidOperation,
    ExecutionFailed,
    ExecutionTimeout,
    ResultNotFound,
    SpawnFailed,
    InvalidState,
    AlreadyCompleted,
  };

  // A payload-free variant; `ExecutionFailed` needs `execution_failed`.
  static TaskError of(Kind kind) noexcept;
  static TaskError execution_failed(PlatformErrorKind cause) noexcept;

  Kind kind() const noexcept;
  // The cause of an `ExecutionFailed`; precondition: kind() == ExecutionFailed.
  PlatformErrorKind cause() const noexcept { return static_cast<PlatformErrorKind>(code_); }
  std::uint8_t code() const noexcept { return code_; }

  std::string message() const;
  std::string diagnostic(bool alternate = false) const;

  friend bool operator==(TaskError, TaskError) = default;

 private:
  explicit TaskError(std::uint8_t code) noexcept : code_(code) {}
  std::uint8_t code_;
};
static_assert(sizeof(TaskError) == 1);

class SchedulerFailure {
 public:
  enum class Kind : std::uint8_t {
    QueueFull,
    QueueEmpty,
    StealFailed,
    InvalidState,
    SystemFailure,
    InvalidScheduler,
  };

  static SchedulerFailure of(Kind kind) { return SchedulerFailure(kind, {}); }
  static SchedulerFailure system_failure(std::string text) { return SchedulerFailure(Kind::SystemFailure, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

  std::string message() const;
  std::string diagnostic(bool alternate = false) const;

  friend bool operator==(const SchedulerFailure&, const SchedulerFailure&) = default;

 private:
  SchedulerFailure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class ExecutorError {
 public:
  enum class Kind : std::uint8_t {
    ShuttingDown,
    AlreadyRunning,
    InvalidConfiguration,
    ThreadPoolCreationFailed,
    SpawnFailed,
    ResourceExhausted,
    PerformanceAnomaly,
    NoSchedulerAvailable,
    SchedulerError,
  };

  // A payload-free variant.
  static ExecutorError of(Kind kind);
  static ExecutorError spawn_failed(TaskError task);
  static ExecutorError resource_exhausted(std::string text);
  static ExecutorError performance_anomaly(std::string text);
  static ExecutorError scheduler_error(SchedulerFailure failure);

  // `ResourceExhausted` with "worker {} scheduler admission queue is full".
  static ExecutorError admission_queue_full(std::uint64_t worker);
  // `ResourceExhausted` with "memory allocation of {} bytes failed": a record of the executor or of a parallel
  // call (its latch) could not be allocated.
  static ExecutorError memory_exhausted(std::size_t bytes);

  Kind kind() const noexcept { return kind_; }
  TaskError task_error() const noexcept { return task_; }
  const SchedulerFailure& scheduler_failure() const noexcept { return scheduler_; }
  const std::string& text() const noexcept { return text_; }

  std::string message() const;
  std::string diagnostic(bool alternate = false) const;

  // The cause attached to this error (empty when none).
  const std::string& cause() const noexcept { return cause_; }
  ExecutorError&& with_cause(std::string cause) && {
    cause_ = std::move(cause);
    return std::move(*this);
  }
  // The diagnostic form, then ": " and the cause when there is one.
  std::string diagnostic_with_cause() const;

  friend bool operator==(const ExecutorError& a, const ExecutorError& b) {
    return a.kind_ == b.kind_ && a.task_ == b.task_ && a.scheduler_ == b.scheduler_ && a.text_ == b.text_;
  }

 private:
  explicit ExecutorError(Kind kind) : kind_(kind) {}
  Kind kind_;
  TaskError task_ = TaskError::of(TaskError::Kind::Cancelled);
  SchedulerFailure scheduler_ = SchedulerFailure::of(SchedulerFailure::Kind::QueueFull);
  std::string text_;
  std::string cause_;
};

// Diagnostic form of a text payload: between double quotes, with backslash escapes for quotes, backslashes and
// control characters.
std::string quoted_text(std::string_view text);

// What a failed part of a parallel call raised, as text: the message of a failure of this system or of a
// standard exception; empty for anything else, for no failure, and when the text cannot be had.
std::string failure_text(const std::exception_ptr& failure) noexcept;

// `SpawnFailed(Panicked)`, the error of a parallel call one of whose parts failed, with the text of `failure`
// (the first part failure the call recorded) as its cause.
ExecutorError part_failure(const std::exception_ptr& failure);

}  // namespace palvar
