#include "python/arguments.hpp"

#include <cstring>
#include <limits>

namespace orlix::py {
namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out += " and ";
      else if (i + 1 == names.size()) out += ", and ";
      else out += ", ";
    }
    out.append("'").append(names[i]).append("'");
  }
  return out;
}

}  // namespace

Outcome<void> extract_arguments(const FunctionSignature& sig, PyObject* const* args, Py_ssize_t nargs_raw,
                                PyObject* kwnames, PyObject** slots) {
  const std::size_t n = static_cast<std::size_t>(PyVectorcall_NARGS(nargs_raw));
  const std::size_t p = sig.count;
  for (std::size_t i = 0; i < p; ++i) slots[i] = nullptr;

  // 1. Too many positionals fails before any keyword is looked at.
  if (n > p) {
    std::string m = std::string(sig.name) + "() takes ";
    if (sig.required == p) m += std::to_string(p);
    else m += "from " + std::to_string(sig.required) + " to " + std::to_string(p);
    m += " positional arguments but " + std::to_string(n) + (n == 1 && sig.was_for_one ? " was given" : " were given");
    return type_error(std::move(m));
  }
  for (std::size_t i = 0; i < n; ++i) slots[i] = args[i];

  // 2. Keywords in tuple order; the first offending one decides the message.
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t len = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
      if (utf8 == nullptr) {
        // Not encodable as UTF-8 (a lone surrogate): it cannot name a parameter.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        return Error::fetch();
      }
      std::size_t slot = p;
      for (std::size_t i = 0; i < p; ++i) {
        if (std::strlen(sig.params[i]) == static_cast<std::size_t>(len) &&
            std::memcmp(sig.params[i], utf8, static_cast<std::size_t>(len)) == 0) {
          slot = i;
          break;
        }
      }
      if (slot == p) {
        return type_error(std::string(sig.name) + "() got an unexpected keyword argument '" +
                          std::string(utf8, static_cast<std::size_t>(len)) + "'");
      }
      if (slots[slot] != nullptr) {
        return type_error(std::string(sig.name) + "() got multiple values for argument '" + sig.params[slot] + "'");
      }
      slots[slot] = args[n + static_cast<std::size_t>(k)];
    }
  }

  // 3. Every required parameter must be filled.
  if (n < sig.required) {
    std::vector<const char*> missing;
    for (std::size_t i = n; i < sig.required; ++i) {
      if (slots[i] == nullptr) missing.push_back(sig.params[i]);
    }
    if (!missing.empty()) {
      std::string m = std::string(sig.name) + "() missing " + std::to_string(missing.size()) +
                      " required positional " + (missing.size() == 1 ? "argument: " : "arguments: ") +
                      quoted_list(missing);
      return type_error(std::move(m));
    }
  }
  return {};
}

Error argument_error(const char* param, Error error) {
  if (!error.is_exactly(PyExc_TypeError)) return error;
  std::string message = std::string("argument '") + param + "': " + error.message();
  Ref cause = error.cause();
  if (!cause) return type_error(std::move(message));
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return Error::fetch();
  Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text));
  Py_DECREF(text);
  if (!exc) return Error::fetch();
  PyException_SetCause(exc.get(), cause.release());  // steals
  return Error::from_exception(std::move(exc));
}

std::string type_qualname(PyObject* object) {
  PyObject* name = PyType_GetQualName(Py_TYPE(object));
  if (name == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &n);
  std::string out = utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(n)) : "<failed to extract type name>";
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

Error conversion_error(PyObject* object, std::string_view target) {
  std::string m = "'";
  m.append(type_qualname(object)).append("' object cannot be converted to '").append(target).append("'");
  return type_error(std::move(m));
}

Outcome<double> to_f64(PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return Error::fetch();
  return v;
}

Outcome<std::int64_t> to_i64(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return Error::fetch();
  return static_cast<std::int64_t>(v);
}

Outcome<std::uint64_t> to_u64(PyObject* o) {
  if (PyLong_Check(o)) {
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Error::fetch();
    return static_cast<std::uint64_t>(v);
  }
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return Error::fetch();
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Error::fetch();
  return static_cast<std::uint64_t>(v);
}

Outcome<bool> to_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // numpy's boolean scalar, by its truth value; recognised by name so numpy stays optional.
  const char* tp = Py_TYPE(o)->tp_name;
  if (std::strcmp(tp, "numpy.bool") == 0 || std::strcmp(tp, "numpy.bool_") == 0) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return Error::fetch();
    return truth != 0;
  }
  return conversion_error(o, "bool");
}

Outcome<std::string> to_string(PyObject* o) {
  if (!PyUnicode_Check(o)) return conversion_error(o, "str");
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &n);
  if (utf8 == nullptr) return Error::fetch();
  return std::string(utf8, static_cast<std::size_t>(n));
}

Outcome<std::vector<std::uint64_t>> to_u64_list(PyObject* o) { return to_sequence<std::uint64_t>(o, to_u64); }

Outcome<std::uint64_t> to_extent(PyObject* o) {
  auto v = to_u64(o);
  if (!v.ok()) return v;
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (*v > kLargest) {
    return Error::lazy(PyExc_OverflowError, "extent " + std::to_string(*v) + " is too large: the largest is " +
                                                std::to_string(kLargest));
  }
  return v;
}

Outcome<std::vector<std::uint64_t>> to_shape(PyObject* o) { return to_sequence<std::uint64_t>(o, to_extent); }
Outcome<std::vector<std::int64_t>> to_i64_list(PyObject* o) { return to_sequence<std::int64_t>(o, to_i64); }
Outcome<std::vector<double>> to_f64_list(PyObject* o) { return to_sequence<double>(o, to_f64); }

}  // namespace orlix::py
