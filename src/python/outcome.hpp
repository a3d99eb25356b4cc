// Results of binding code: a value or a Python error that is raised only when the call returns.
//
// The binding layer keeps two kinds of failure apart:
//   - `Error`: an ordinary Python exception (TypeError for a bad argument, ValueError for a check of a function,
//     RuntimeError for a borrow conflict...). It travels as a value. A "lazy" error holds the exception type and
//     the message text and creates the exception object only when the call boundary hands it to the interpreter;
//     a "fetched" error holds an exception object that the interpreter already made (a failed float conversion).
//   - internal failure: `orlix::InvariantFailure`, thrown by the native layers; it unwinds to the call boundary,
//     which raises it as PanicException (boundary.hpp).
// Every function here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "python/interpreter_lock.hpp"

namespace orlix::py {

class Error {
 public:
  // Error created on raise from `type` (a static exception type such as PyExc_TypeError) and `message`.
  static Error lazy(PyObject* type, std::string message) {
    Error e;
    e.type_ = type;
    e.message_ = std::move(message);
    return e;
  }
  // Takes the interpreter's pending exception. With none pending it becomes the SystemError the interpreter
  // would report for a failure that set nothing.
  static Error fetch();
  // An exception object made elsewhere (a new reference is taken over).
  static Error from_exception(Ref exception);

  // Sets this error as the interpreter's current exception.
  void restore() &&;

  // The exact type of the error (not a subclass test).
  bool is_exactly(PyObject* type) const;
  // The error's type is `type` or a subclass of it.
  bool is_instance_of(PyObject* type) const;
  // Message text of the error: the lazy message, or str() of the exception object.
  std::string message() const;
  // `__cause__` of a fetched exception (new reference or null).
  Ref cause() const;

 private:
  Error() = default;
  PyObject* type_ = nullptr;  // lazy form: a static exception type, not reference counted
  std::string message_;
  Ref exception_;  // fetched form
};

template <class T>
class [[nodiscard]] Outcome {
 public:
  using value_type = T;
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Outcome(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  Error& error() & { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Error error) : e_(std::move(error)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  Error& error() & { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

// Builds a lazy error; the usual types.
inline Error type_error(std::string m) { return Error::lazy(PyExc_TypeError, std::move(m)); }
inline Error value_error(std::string m) { return Error::lazy(PyExc_ValueError, std::move(m)); }
inline Error index_error(std::string m) { return Error::lazy(PyExc_IndexError, std::move(m)); }
inline Error runtime_error(std::string m) { return Error::lazy(PyExc_RuntimeError, std::move(m)); }

}  // namespace orlix::py

// Propagates the error of an Outcome-returning expression out of the calling body.
#define ORLIX_PY_TRY(expr)                                   \
  do {                                                       \
    if (auto orlix_py_try_result_ = (expr); !orlix_py_try_result_.ok()) \
      return std::move(orlix_py_try_result_).error();        \
  } while (0)

// Declares `var` as the Outcome of `expr` and propagates its error out of the calling body; on success `*var` is
// the value. Two statements: use it where a declaration may stand.
#define ORLIX_PY_LET(var, expr) \
  auto var = (expr);            \
  if (!var) return std::move(var).error()
