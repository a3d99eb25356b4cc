#include "python/boundary.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "base/failure.hpp"

namespace orlix::py {
namespace {
PyObject* g_panic_type = nullptr;
}  // namespace

PyObject* panic_exception_type() noexcept { return g_panic_type; }

PyObject* create_panic_exception_type() noexcept {
  if (g_panic_type != nullptr) return g_panic_type;
  // BaseException, not Exception: an internal failure must not be swallowed by `except Exception`.
  g_panic_type = PyErr_NewExceptionWithDoc("pyorlix.PanicException",
                                           "An internal invariant of pyorlix failed; the message says which.",
                                           PyExc_BaseException, nullptr);
  return g_panic_type;
}

void write_failure_report(std::string_view message) noexcept { orlix::write_failure_report(message); }

namespace detail {

void raise_current_failure() noexcept {
  std::string text;
  try {
    throw;
  } catch (const PythonException& e) {
    PyErr_Clear();
    e.restore();
    return;
  } catch (const orlix::InvariantFailure& f) {
    text = f.message();
  } catch (const std::bad_alloc&) {
    // A container of the binding or native layers that could not grow (the values of a tensor turned into
    // Python numbers, a list of arguments): the interpreter's own out-of-memory error, as when it cannot make
    // an object itself, rather than an internal failure; the process and the arguments are intact. (Buffers of
    // the native layers sized by the caller's input fail as internal failures with their size instead.)
    PyErr_Clear();
    PyErr_NoMemory();
    return;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  if (text.empty()) text = std::string(kGenericFailureText);
  write_failure_report(text);
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr || g_panic_type == nullptr) abort_uncaught();
  // Any exception a body left pending is superseded by the failure.
  PyErr_Clear();
  PyErr_SetObject(g_panic_type, message);
  Py_DECREF(message);
}

void abort_uncaught() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

std::optional<Error> signal_exception_unlocked() {
  // A thread that takes the lock while the interpreter shuts down is ended inside the call: ask no more then.
  if (!Py_IsInitialized()) return std::nullopt;
  struct Held {
    PyGILState_STATE state = PyGILState_Ensure();
    ~Held() { PyGILState_Release(state); }
  } held;
  if (PyErr_CheckSignals() == 0) return std::nullopt;
  return Error::fetch();
}

// ----- Error -------------------------------------------------------------------------------------------------

Error Error::fetch() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(tb);
  Py_XDECREF(type);
  Error e;
  e.exception_ = Ref::steal(value);
  return e;
}

Error Error::from_exception(Ref exception) {
  Error e;
  e.exception_ = std::move(exception);
  return e;
}

void Error::restore() && {
  if (exception_) {
    PyObject* value = exception_.release();
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    PyErr_Restore(type, value, PyException_GetTraceback(value));
    return;
  }
  PyObject* message = PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace");
  if (message == nullptr) return;  // the decode error is pending instead
  PyErr_SetObject(type_, message);
  Py_DECREF(message);
}

bool Error::is_exactly(PyObject* type) const {
  if (exception_) return reinterpret_cast<PyObject*>(Py_TYPE(exception_.get())) == type;
  return type_ == type;
}

bool Error::is_instance_of(PyObject* type) const {
  if (type == nullptr) return false;
  PyObject* own = exception_ ? reinterpret_cast<PyObject*>(Py_TYPE(exception_.get())) : type_;
  return own != nullptr && PyErr_GivenExceptionMatches(own, type) != 0;
}

std::string Error::message() const {
  if (!exception_) return message_;
  PyObject* s = PyObject_Str(exception_.get());
  if (s == nullptr) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out;
  if (utf8 != nullptr) out.assign(utf8, static_cast<std::size_t>(n));
  else PyErr_Clear();
  Py_DECREF(s);
  return out;
}

Ref Error::cause() const {
  if (!exception_) return {};
  return Ref::steal(PyException_GetCause(exception_.get()));
}

}  // namespace orlix::py
