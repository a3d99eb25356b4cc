// The call boundary: the one place where C++ failures become Python exceptions.
//
// Every Python-visible entry of the module (function, method, constructor, getter, setter, slot) runs its body
// through `call_boundary`:
//   1. the thread's lock count goes up for the duration of the entry, and queued releases are applied;
//   2. the body runs; it returns a new reference or an `Error` (outcome.hpp);
//   3. an `Error` is raised as the exception it names;
//   4. an internal failure (`orlix::InvariantFailure`, or any other C++ exception) is reported on standard error
//      and raised as PanicException carrying the failure text (a generic text when it carries none); a
//      `PythonException` raises the Python exception it carries, unchanged and without a report; a
//      `std::bad_alloc` (a container that could not grow) raises MemoryError, without a report.
// By the time the body's frame is left, its borrows are released and the lock is held again (run_unlocked and the
// borrow guards are RAII), so the argument objects stay usable after a PanicException.
// Raising the failure may itself fail (no memory for the exception); then the process ends with
// "uncaught panic at ffi boundary".
#pragma once

#include <Python.h>

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "python/outcome.hpp"

namespace orlix::py {

// Text of a PanicException whose failure carried no message.
inline constexpr std::string_view kGenericFailureText = "internal failure without a message";

// The PanicException type (created by the module builder; a BaseException subclass).
PyObject* panic_exception_type() noexcept;
// Creates the type once; returns it (borrowed) or null with the error set.
PyObject* create_panic_exception_type() noexcept;

// Writes the failure report of one internal failure to standard error.
void write_failure_report(std::string_view message) noexcept;

// A Python exception that native work running without the lock came upon (the KeyboardInterrupt of a signal
// handler): it travels to the call boundary as a C++ exception, through the native layers' unwinding.
class PythonException : public std::exception {
 public:
  explicit PythonException(Error error) : error_(std::make_shared<Error>(std::move(error))) {}
  const char* what() const noexcept override { return "Python exception"; }
  // Sets the exception as the interpreter's current one (once). Needs the lock.
  void restore() const { std::move(*error_).restore(); }

 private:
  std::shared_ptr<Error> error_;  // shared: a thrown object must be copyable
};

// On a thread that released the lock through `run_unlocked`: takes the lock for a moment and runs the signal
// handlers that are due (the interpreter runs them on its main thread only). Returns the exception a handler
// raised (KeyboardInterrupt after Ctrl-C), or nothing; nothing runs once the interpreter is shutting down. The
// thread's lock count stays 0 meanwhile: the handlers' own calls into the module count for themselves.
std::optional<Error> signal_exception_unlocked();

namespace detail {
// Turns the C++ exception in flight (inside a catch block) into PanicException.
void raise_current_failure() noexcept;
[[noreturn]] void abort_uncaught() noexcept;
}  // namespace detail

namespace detail {
// The one boundary sequence: `body` returns `Out` (an Outcome); `on_ok` turns its value into the entry's return
// value, and `failed` is what the entry returns once the exception is set.
template <class Out, class Ret, class Body, class OnOk>
Ret run_boundary(Body&& body, Ret failed, OnOk&& on_ok) noexcept {
  LockCountScope count;
  apply_pending_releases();
  try {
    try {
      Out result = body();
      if (result.ok()) return on_ok(result);
      std::move(result).error().restore();
      return failed;
    } catch (...) {
      raise_current_failure();
      return failed;
    }
  } catch (...) {
    abort_uncaught();
  }
}
}  // namespace detail

// Runs `body` (returning Outcome<Ref>) under the boundary and returns a new reference, or null with the Python
// exception set.
template <class Body>
PyObject* call_boundary(Body&& body) noexcept {
  return detail::run_boundary<Outcome<Ref>>(std::forward<Body>(body), static_cast<PyObject*>(nullptr),
                                            [](Outcome<Ref>& r) { return std::move(r).value().release(); });
}

// Same for bodies that return an int status (setters, `__len__`-like slots return -1 on error).
template <class Body>
int call_boundary_status(Body&& body) noexcept {
  return detail::run_boundary<Outcome<void>>(std::forward<Body>(body), -1, [](Outcome<void>&) { return 0; });
}

// Same for `Py_ssize_t` slots (`__len__`): -1 with the exception set on failure.
template <class Body>
Py_ssize_t call_boundary_size(Body&& body) noexcept {
  return detail::run_boundary<Outcome<Py_ssize_t>>(std::forward<Body>(body), Py_ssize_t{-1},
                                                   [](Outcome<Py_ssize_t>& r) { return r.value(); });
}

}  // namespace orlix::py
