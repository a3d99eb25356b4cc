// Bounded waits on the runtime's streams, as the mesh and the collectives use them: every step runs on the
// calling thread through the runtime's wait loop, ends at a deadline, ends early when a cancellation token
// (the loopback cluster's) is set, and is interrupted through the thread's interrupt check (interrupt.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "dist/helpers.hpp"
#include "dist/interrupt.hpp"
#include "platform/expected.hpp"
#include "runtime/palvar/async/io_error.hpp"
#include "runtime/palvar/async/net.hpp"
#include "runtime/palvar/async/wait.hpp"

namespace orlix::dist {

// Ends the calling build: another rank failed and cancelled it.
[[noreturn]] void throw_cancelled();

enum class WaitOutcome { Ready, TimedOut, Cancelled };

// The runtime's bounded wait, in sleeps no longer than the thread's interrupt check allows, asking the check
// between them (`Interrupted` ends the wait).
template <class Step>
std::variant<palvar::StepOutput<Step>, palvar::WaitEnd> block_interruptibly(Step& step,
                                                                           std::optional<std::uint64_t> deadline_ns,
                                                                           palvar::CancelToken* cancel) {
  InterruptPoint point;
  while (true) {
    const std::optional<std::uint64_t> until = point.sleep_until(deadline_ns);
    auto r = palvar::block_on_until(step, palvar::WaitLimits{until, cancel});
    if (r.index() == 0 || std::get<1>(r) == palvar::WaitEnd::Cancelled || until == deadline_ns) return r;
    point.poll();
  }
}

// Drives a step whose output does not matter (a pause) until it completes or the wait ends.
template <class Step>
WaitOutcome wait_until(Step& step, std::uint64_t deadline_ns, palvar::CancelToken* cancel) {
  auto r = block_interruptibly(step, deadline_ns, cancel);
  if (r.index() == 0) return WaitOutcome::Ready;
  return std::get<1>(r) == palvar::WaitEnd::Cancelled ? WaitOutcome::Cancelled : WaitOutcome::TimedOut;
}

// Drives a step that completes with Expected<T, IoError>: a time-out becomes the error "timed out" (kind TimedOut),
// a cancellation ends the call through `throw_cancelled`.
template <class Step>
auto wait_io(Step& step, std::optional<std::uint64_t> deadline_ns, palvar::CancelToken* cancel)
    -> palvar::StepOutput<Step> {
  using Out = palvar::StepOutput<Step>;
  auto r = block_interruptibly(step, deadline_ns, cancel);
  if (r.index() == 0) return std::move(std::get<0>(r));
  if (std::get<1>(r) == palvar::WaitEnd::Cancelled) throw_cancelled();
  return Out(orlix::Unexpected(palvar::IoError::make(palvar::IoError::Kind::TimedOut, "timed out")));
}

// Writes all of `bytes`. Each wait for the socket ends after `step_limit_ns` without progress, and none goes past
// `deadline_ns`. A write that accepts nothing is the error "failed to write whole buffer".
orlix::Expected<void, palvar::IoError> write_all(palvar::TcpStream& stream, std::span<const std::byte> bytes,
                                                 std::optional<std::uint64_t> deadline_ns,
                                                 std::uint64_t step_limit_ns, palvar::CancelToken* cancel);

// Fills all of `buffer`; the end of the stream before that is the error "failed to fill whole buffer".
orlix::Expected<void, palvar::IoError> read_exact(palvar::TcpStream& stream, std::span<std::byte> buffer,
                                                  std::optional<std::uint64_t> deadline_ns,
                                                  std::uint64_t step_limit_ns, palvar::CancelToken* cancel);

}  // namespace orlix::dist
