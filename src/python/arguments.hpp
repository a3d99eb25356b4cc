// Argument binding and conversion for every entry of the module.
//
// All entries use the interpreter's fast calling convention with keywords (METH_FASTCALL | METH_KEYWORDS): the
// positional values, then one value per keyword name. Every parameter is positional-or-keyword; the first
// `required` ones are required. Binding (`extract_arguments`) fills one slot per parameter, borrowing the caller's
// references, and fails with the interpreter-style TypeError texts:
//     "f() takes 1 positional arguments but 2 were given"
//     "f() takes from 1 to 2 positional arguments but 3 were given"
// ("were" whatever the count; a signature with `was_for_one` says "1 was given", as the functional and loss
// functions do)
//     "f() got an unexpected keyword argument 'x'"
//     "f() got multiple values for argument 'input'"
//     "f() missing 2 required positional arguments: 'min_val' and 'max_val'"
// (`f` is the function name, "Class.method" for methods, "Class.__new__" for constructors.)
//
// Conversions run in parameter order, each through `argument_error`: a failure whose type is exactly TypeError
// becomes TypeError "argument '<param>': <message>" keeping the old cause; anything else (a borrow RuntimeError,
// an OverflowError) passes unchanged.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/outcome.hpp"

namespace orlix::py {

struct FunctionSignature {
  const char* name;            // used in messages as "<name>()"
  const char* const* params;   // parameter names in order
  std::size_t count;           // number of parameters
  std::size_t required;        // the first `required` parameters are required
  bool was_for_one = false;    // "but 1 was given" instead of "but 1 were given"
};

// Binds the call's arguments into `slots` (count entries, null = not given).
Outcome<void> extract_arguments(const FunctionSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames, PyObject** slots);

// Turns the failed conversion of parameter `param` into the error the call raises.
Error argument_error(const char* param, Error error);

// Qualified name of an object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* object);
// "'<qualname>' object cannot be converted to '<target>'".
Error conversion_error(PyObject* object, std::string_view target);

// ---- element conversions (no prefix; callers go through argument_error) ------------------------------------
Outcome<double> to_f64(PyObject* o);
Outcome<std::int64_t> to_i64(PyObject* o);
Outcome<std::uint64_t> to_u64(PyObject* o);
Outcome<bool> to_bool(PyObject* o);
Outcome<std::string> to_string(PyObject* o);

// Most elements reserved up front from the length a sequence reports.
inline constexpr Py_ssize_t kSequenceReserveLimit = 1024;

// Sequence of a kind: any object that passes the sequence check except str, iterated in order.
template <class T, class Convert>
Outcome<std::vector<T>> to_sequence(PyObject* o, Convert convert);

Outcome<std::vector<std::uint64_t>> to_u64_list(PyObject* o);
// An extent of a shape: an unsigned 64-bit integer that also fits a signed 64-bit size (below 2^63), since
// lengths, indices and element offsets are signed. A larger value is an OverflowError.
Outcome<std::uint64_t> to_extent(PyObject* o);
// A shape: a sequence of extents.
Outcome<std::vector<std::uint64_t>> to_shape(PyObject* o);
Outcome<std::vector<std::int64_t>> to_i64_list(PyObject* o);
Outcome<std::vector<double>> to_f64_list(PyObject* o);

// Text of the TypeError that refuses a str where a sequence of values is expected.
inline constexpr const char* kStrAsSequence = "Can't convert a 'str' to a sequence of values";

// Bound arguments of one call: the slots plus the signature, and conversion helpers that apply
// `argument_error` with the right parameter name.
template <std::size_t N>
class Arguments {
 public:
  Arguments(const FunctionSignature& sig) : sig_(sig) {}  // NOLINT
  Outcome<void> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Positional arguments only, as many as the signature takes: nothing can fail, so no general binding.
    const std::size_t n = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    if (kwnames == nullptr && n >= sig_.required && n <= sig_.count) {
      for (std::size_t i = 0; i < n; ++i) slots_[i] = args[i];
      return {};
    }
    return extract_arguments(sig_, args, nargs, kwnames, slots_);
  }
  // Binds a method call whose receiver stands for the function's first parameter: `self` fills slot 0 and the
  // call's own arguments the others, under `method` (the function's signature without its first parameter,
  // named "Class.name" for the messages).
  Outcome<void> bind_method(PyObject* self, const FunctionSignature& method, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    slots_[0] = self;
    const std::size_t n = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    if (kwnames == nullptr && n >= method.required && n <= method.count) {
      for (std::size_t i = 0; i < n; ++i) slots_[i + 1] = args[i];
      return {};
    }
    return extract_arguments(method, args, nargs, kwnames, slots_ + 1);
  }
  PyObject* slot(std::size_t i) const { return slots_[i]; }
  bool given(std::size_t i) const { return slots_[i] != nullptr; }
  const char* name(std::size_t i) const { return sig_.params[i]; }

  // Converts slot i with `convert` (PyObject* -> Outcome<T>), prefixing the error with the parameter name.
  template <class Convert>
  auto convert(std::size_t i, Convert&& convert) -> decltype(convert(static_cast<PyObject*>(nullptr))) {
    auto r = convert(slots_[i]);
    if (!r.ok()) return argument_error(sig_.params[i], std::move(r).error());
    return r;
  }
  // An argument whose default is None: nothing when the slot is empty or holds None, else the conversion.
  template <class Convert>
  auto convert_optional(std::size_t i, Convert&& convert)
      -> Outcome<std::optional<typename decltype(convert(static_cast<PyObject*>(nullptr)))::value_type>> {
    using Value = typename decltype(convert(static_cast<PyObject*>(nullptr)))::value_type;
    if (slots_[i] == nullptr || slots_[i] == Py_None) return std::optional<Value>();
    auto r = this->convert(i, std::forward<Convert>(convert));
    if (!r.ok()) return std::move(r).error();
    return std::optional<Value>(std::move(r).value());
  }
  // As `convert`, or `fallback` when the slot is empty (no conversion runs for a default).
  template <class T, class Convert>
  Outcome<T> convert_or(std::size_t i, T fallback, Convert&& convert) {
    if (slots_[i] == nullptr) return fallback;
    return this->convert(i, std::forward<Convert>(convert));
  }

 private:
  const FunctionSignature& sig_;
  PyObject* slots_[N > 0 ? N : 1] = {};
};

// ---- template definitions ---------------------------------------------------------------------------------

template <class T, class Convert>
Outcome<std::vector<T>> to_sequence(PyObject* o, Convert convert) {
  if (PyUnicode_Check(o)) return type_error(kStrAsSequence);
  if (!PySequence_Check(o)) return conversion_error(o, "Sequence");
  std::vector<T> out;
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // The items in order, as their iterators give them: the length is read again at every step, since a
    // conversion may run code that changes a list.
    const bool list = PyList_CheckExact(o);
    out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(Py_SIZE(o), kSequenceReserveLimit)));
    for (Py_ssize_t i = 0; i < Py_SIZE(o); ++i) {
      const Ref item = Ref::borrow(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
      auto v = convert(item.get());
      if (!v.ok()) return std::move(v).error();
      out.push_back(std::move(v).value());
    }
    return out;
  }
  Py_ssize_t hint = PySequence_Size(o);
  // The length only sizes the first allocation, and only up to a bound: a `__len__` may report anything.
  if (hint < 0) PyErr_Clear();
  else out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, kSequenceReserveLimit)));
  Ref iter = Ref::steal(PyObject_GetIter(o));
  if (!iter) return Error::fetch();
  while (true) {
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred()) return Error::fetch();
      break;
    }
    auto v = convert(item.get());
    if (!v.ok()) return std::move(v).error();
    out.push_back(std::move(v).value());
  }
  return out;
}

}  // namespace orlix::py
