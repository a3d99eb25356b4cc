#include "python/objects.hpp"

#include "base/diag.hpp"
#include "base/failure.hpp"
#include "python/boundary.hpp"

namespace orlix::py {

void python_api_failed() {
  // The interpreter could not make an object for lack of memory: that is its MemoryError, raised unchanged by the
  // call boundary (the call fails, nothing is half-made and the process goes on), not an internal failure.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonException(Error::fetch());
  PyErr_Print();
  orlix::invariant_failure(kPythonApiFailed);
}

namespace {
Ref checked(PyObject* o) {
  if (o == nullptr) python_api_failed();
  return Ref::steal(o);
}
}  // namespace

Ref py_int(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }
Ref py_float(double value) { return checked(PyFloat_FromDouble(value)); }
Ref py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref py_str(std::string_view text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::string number_text(double value) {
  std::string out;
  orlix::append_plain_f64(out, value);
  return out;
}

Ref list_from_objects(std::vector<Ref> items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) python_api_failed();  // `items` releases what it still holds while unwinding
  for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i].release());
  return Ref::steal(list);
}

Ref tuple_from_objects(std::vector<Ref> items) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (tuple == nullptr) python_api_failed();
  for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i].release());
  return Ref::steal(tuple);
}

Error io_error_to_python(std::string_view kind, std::string text) {
  struct Row {
    std::string_view kind;
    PyObject* const* type;
  };
  static const Row kRows[] = {
      {"NotFound", &PyExc_FileNotFoundError},
      {"PermissionDenied", &PyExc_PermissionError},
      {"ConnectionRefused", &PyExc_ConnectionRefusedError},
      {"ConnectionReset", &PyExc_ConnectionResetError},
      {"ConnectionAborted", &PyExc_ConnectionAbortedError},
      {"BrokenPipe", &PyExc_BrokenPipeError},
      {"AlreadyExists", &PyExc_FileExistsError},
      {"WouldBlock", &PyExc_BlockingIOError},
      {"TimedOut", &PyExc_TimeoutError},
      {"Interrupted", &PyExc_InterruptedError},
  };
  for (const Row& row : kRows) {
    if (row.kind == kind) return Error::lazy(*row.type, std::move(text));
  }
  return Error::lazy(PyExc_OSError, std::move(text));
}

Error path_error_to_python(int code, std::string_view text, std::string_view path) {
  // The path goes back to Python as the file-system encoding decodes it, so `filename` equals the str passed in.
  Ref name = checked(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  Ref message = py_str(text);
  PyObject* exception = PyObject_CallFunction(PyExc_OSError, "iOO", code, message.get(), name.get());
  if (exception == nullptr) return Error::fetch();
  return Error::from_exception(Ref::steal(exception));
}

}  // namespace orlix::py
