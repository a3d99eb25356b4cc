// Message texts and diagnostic forms of the runtime's error values.
#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "runtime/palvar/errors.hpp"

namespace palvar {
namespace {

using EK = ExecutorError::Kind;
using TK = TaskError::Kind;
using SK = SchedulerFailure::Kind;

TEST(RuntimeErrors, ExecutorErrorForms) {
  struct Case {
    ExecutorError error;
    std::string message;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {ExecutorError::of(EK::ShuttingDown), "Executor is shutting down", "ShuttingDown"},
      {ExecutorError::of(EK::AlreadyRunning), "Executor is already running", "AlreadyRunning"},
      {ExecutorError::of(EK::InvalidConfiguration), "Invalid executor configuration", "InvalidConfiguration"},
      {ExecutorError::of(EK::ThreadPoolCreationFailed), "Failed to create thread pool", "ThreadPoolCreationFailed"},
      {ExecutorError::of(EK::NoSchedulerAvailable), "No scheduler available", "NoSchedulerAvailable"},
      {ExecutorError::spawn_failed(TaskError::of(TK::Panicked)),
       "Failed to spawn task: Task panicked during execution", "SpawnFailed(Panicked)"},
      {ExecutorError::spawn_failed(TaskError::of(TK::Timeout)),
       "Failed to spawn task: Task exceeded execution time limit", "SpawnFailed(Timeout)"},
      {ExecutorError::spawn_failed(TaskError::execution_failed(PlatformErrorKind::Io)),
       "Failed to spawn task: Task execution failed: I/O error", "SpawnFailed(ExecutionFailed(Io))"},
      {ExecutorError::admission_queue_full(3), "Resource exhausted: worker 3 scheduler admission queue is full",
       "ResourceExhausted(\"worker 3 scheduler admission queue is full\")"},
      {ExecutorError::admission_queue_full(0), "Resource exhausted: worker 0 scheduler admission queue is full",
       "ResourceExhausted(\"worker 0 scheduler admission queue is full\")"},
      {ExecutorError::performance_anomaly("slow \"x\"\n"), "Performance anomaly: slow \"x\"\n",
       "PerformanceAnomaly(\"slow \\\"x\\\"\\n\")"},
      {ExecutorError::scheduler_error(SchedulerFailure::system_failure("disk")),
       "Scheduler error: System failure: disk", "SchedulerError(SystemFailure(\"disk\"))"},
      {ExecutorError::scheduler_error(SchedulerFailure::system_failure("")), "Scheduler error: System failure: ",
       "SchedulerError(SystemFailure(\"\"))"},
      {ExecutorError::scheduler_error(SchedulerFailure::of(SK::QueueFull)), "Scheduler error: Task queue is full",
       "SchedulerError(QueueFull)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(RuntimeErrors, TaskErrorFormsAndOneByteCodes) {
  struct Case {
    TaskError error;
    std::uint8_t code;
    std::string message;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {TaskError::execution_failed(PlatformErrorKind::Io), 0, "Task execution failed: I/O error",
       "ExecutionFailed(Io)"},
      {TaskError::execution_failed(PlatformErrorKind::NotFound), 4, "Task execution failed: Resource not found",
       "ExecutionFailed(NotFound)"},
      {TaskError::execution_failed(PlatformErrorKind::WouldBlock), 5, "Task execution failed: Operation would block",
       "ExecutionFailed(WouldBlock)"},
      {TaskError::execution_failed(PlatformErrorKind::Other), 8, "Task execution failed: Other error",
       "ExecutionFailed(Other)"},
      {TaskError::of(TK::Cancelled), 9, "Task was cancelled", "Cancelled"},
      {TaskError::of(TK::Panicked), 10, "Task panicked during execution", "Panicked"},
      {TaskError::of(TK::Timeout), 11, "Task exceeded execution time limit", "Timeout"},
      {TaskError::of(TK::ResourceExhausted), 12, "Task failed due to resource exhaustion", "ResourceExhausted"},
      {TaskError::of(TK::InvalidOperation), 13, "Invalid operation", "InvalidOperation"},
      {TaskError::of(TK::ExecutionTimeout), 14, "Task execution timed out", "ExecutionTimeout"},
      {TaskError::of(TK::ResultNotFound), 15, "Task result not found", "ResultNotFound"},
      {TaskError::of(TK::SpawnFailed), 16, "Task failed to spawn", "SpawnFailed"},
      {TaskError::of(TK::InvalidState), 17, "Task is not in a valid state for the operation", "InvalidState"},
      {TaskError::of(TK::AlreadyCompleted), 18, "Task has already completed", "AlreadyCompleted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.diagnostic;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
  // The kind survives the byte encoding for every variant.
  for (int k = 0; k <= static_cast<int>(TK::AlreadyCompleted); ++k) {
    if (static_cast<TK>(k) == TK::ExecutionFailed) continue;
    EXPECT_EQ(TaskError::of(static_cast<TK>(k)).kind(), static_cast<TK>(k));
  }
  EXPECT_EQ(TaskError::execution_failed(PlatformErrorKind::Interrupted).cause(), PlatformErrorKind::Interrupted);
}

TEST(RuntimeErrors, PlatformAndSchedulerTexts) {
  const std::vector<std::pair<PlatformErrorKind, std::string>> kinds = {
      {PlatformErrorKind::Io, "I/O error"},
      {PlatformErrorKind::Network, "Network error"},
      {PlatformErrorKind::FileSystem, "File system error"},
      {PlatformErrorKind::PermissionDenied, "Permission denied"},
      {PlatformErrorKind::NotFound, "Resource not found"},
      {PlatformErrorKind::WouldBlock, "Operation would block"},
      {PlatformErrorKind::Interrupted, "Operation interrupted"},
      {PlatformErrorKind::InvalidInput, "Invalid input"},
      {PlatformErrorKind::Other, "Other error"},
  };
  for (const auto& [kind, text] : kinds) EXPECT_EQ(platform_error_message(kind), text);

  const std::vector<std::pair<SchedulerFailure, std::string>> failures = {
      {SchedulerFailure::of(SK::QueueFull), "Task queue is full"},
      {SchedulerFailure::of(SK::QueueEmpty), "Task queue is empty"},
      {SchedulerFailure::of(SK::StealFailed), "Work stealing failed"},
      {SchedulerFailure::of(SK::InvalidState), "Invalid scheduler state"},
      {SchedulerFailure::of(SK::InvalidScheduler), "Invalid scheduler reference"},
  };
  for (const auto& [failure, text] : failures) EXPECT_EQ(failure.message(), text);
}

TEST(RuntimeErrors, AlternateDiagnosticForm) {
  EXPECT_EQ(ExecutorError::scheduler_error(SchedulerFailure::of(SK::QueueFull)).diagnostic(true),
            "SchedulerError(\n    QueueFull,\n)");
  EXPECT_EQ(ExecutorError::spawn_failed(TaskError::execution_failed(PlatformErrorKind::Io)).diagnostic(true),
            "SpawnFailed(\n    ExecutionFailed(\n        Io,\n    ),\n)");
  EXPECT_EQ(ExecutorError::admission_queue_full(1).diagnostic(true),
            "ResourceExhausted(\n    \"worker 1 scheduler admission queue is full\",\n)");
  EXPECT_EQ(ExecutorError::of(EK::ShuttingDown).diagnostic(true), "ShuttingDown");
}

TEST(RuntimeErrors, QuotedTextEscapes) {
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_text(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(quoted_text("\x1b\x7f"), "\"\\u{1b}\\u{7f}\"");
  EXPECT_EQ(quoted_text("caf\xc3\xa9 'x'"), "\"caf\xc3\xa9 'x'\"");
}

// The error of a parallel call whose part failed carries that failure's text as its cause: shown after the
// diagnostic form by `diagnostic_with_cause`, absent from both renderings and from equality.
TEST(RuntimeErrors, APartFailureCarriesItsTextAsTheCause) {
  const auto failure_of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return std::current_exception();
    }
  };
  struct Case {
    std::exception_ptr failure;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {failure_of(orlix::InvariantFailure("memory allocation of 4096 bytes failed")),
       "memory allocation of 4096 bytes failed"},
      {failure_of(std::runtime_error("part 3")), "part 3"},
      {failure_of(std::bad_alloc()), "std::bad_alloc"},
      {failure_of(42), ""},
      {nullptr, ""},
  };
  const ExecutorError plain = ExecutorError::spawn_failed(TaskError::of(TK::Panicked));
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(c.failure), c.cause);
    const ExecutorError e = part_failure(c.failure);
    EXPECT_EQ(e.cause(), c.cause);
    EXPECT_EQ(e.diagnostic(), "SpawnFailed(Panicked)");
    EXPECT_EQ(e.message(), "Failed to spawn task: Task panicked during execution");
    EXPECT_EQ(e.diagnostic_with_cause(), c.cause.empty() ? "SpawnFailed(Panicked)" : "SpawnFailed(Panicked): " + c.cause);
    EXPECT_EQ(e, plain);
  }
  EXPECT_EQ(ExecutorError::memory_exhausted(196'608).diagnostic_with_cause(),
            "ResourceExhausted(\"memory allocation of 196608 bytes failed\")");
  EXPECT_EQ(ExecutorError::memory_exhausted(48).message(), "Resource exhausted: memory allocation of 48 bytes failed");
}

}  // namespace
}  // namespace palvar
