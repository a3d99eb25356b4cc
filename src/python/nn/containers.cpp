// `ModuleList` and `Sequential`: ordered lists of arbitrary Python objects, normally modules.
//
// Neither tests what enters it. Both reach their elements only through ordinary attribute lookup, so built-in
// layers, `Module` subclasses, other containers and any object with the right methods mix freely. The collective
// calls (`parameters`, `zero_grad`) hold a shared borrow of the container while the elements run, so an element
// that tries to change the container meets RuntimeError "Already borrowed"; they discard what an element raises,
// except a PanicException, which ends the call.
//
// Containers nest without limit (a Sequential of a Sequential of ...), so releasing one must not recurse once per
// level on the native stack: the elements go through the kit's `release_references`, which frees a chain of any
// depth in a loop. An element may be anything, the container itself included, so both classes take part in the
// cyclic collector and break cycles: clearing empties the list (the elements in list order, through the same
// loop, so a cycle broken inside a deep nest frees the rest of the nest without recursion either).
#include <string>
#include <tuple>

#include "python/fields.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyModuleList {
  static constexpr ClassDef& kClass = module_list_class;
  std::vector<Ref> modules;
  static constexpr std::tuple kReferences{&PyModuleList::modules};
  static constexpr bool kBreaksCycles = true;
};

struct PySequential {
  static constexpr ClassDef& kClass = sequential_class;
  std::vector<Ref> modules;
  static constexpr std::tuple kReferences{&PySequential::modules};
  static constexpr bool kBreaksCycles = true;
};

namespace {

// ---- shared by both containers ------------------------------------------------------------------------------

// The `modules` argument: any sequence but a str (not an iterator or generator), one reference per item.
Outcome<std::vector<Ref>> extract_arg_modules(PyObject* o) {
  return to_sequence<Ref>(o, [](PyObject* item) -> Outcome<Ref> { return Ref::borrow(item); });
}

// An error raised by an element's call: discarded, unless it is a PanicException.
Outcome<void> discard_element_error() {
  Error e = Error::fetch();
  if (e.is_instance_of(panic_exception_type())) return e;
  return {};
}

template <class Payload>
Outcome<Ref> collect_parameters(PyObject* self) {
  ORLIX_PY_LET(list, extract_ref<Payload>(self));
  std::vector<Ref> out;
  for (const Ref& element : (*list)->modules) {
    Ref returned = Ref::steal(PyObject_CallMethod(element.get(), "parameters", nullptr));
    if (!returned) {
      ORLIX_PY_TRY(discard_element_error());
      continue;
    }
    auto tensors = extract_tensor_list(returned.get());
    if (!tensors) {
      if (tensors.error().is_instance_of(panic_exception_type())) return std::move(tensors).error();
      continue;  // no part of a list that does not convert is taken
    }
    for (Ref& t : *tensors) out.push_back(std::move(t));
  }
  return list_from_objects(std::move(out));
}

template <class Payload>
Outcome<Ref> zero_grad_all(PyObject* self) {
  ORLIX_PY_LET(list, extract_ref<Payload>(self));
  for (const Ref& element : (*list)->modules) {
    Ref returned = Ref::steal(PyObject_CallMethod(element.get(), "zero_grad", nullptr));
    if (!returned) ORLIX_PY_TRY(discard_element_error());
  }
  return Ref::borrow(Py_None);
}

template <class Payload>
Py_ssize_t length(PyObject* self) noexcept {
  return call_boundary_size([&]() -> Outcome<Py_ssize_t> {
    ORLIX_PY_LET(list, extract_ref<Payload>(self));
    return static_cast<Py_ssize_t>((*list)->modules.size());
  });
}

// The index rule: an integer (int, bool, or an object with __index__; TypeError naming `index` otherwise, slices
// included), negative values counted from the end; outside the list: IndexError
// "<Class> index <index as passed> out of range for length <length>".
template <class Payload>
Outcome<std::size_t> element_position(PyObject* index, std::size_t length) {
  auto i = to_i64(index);
  if (!i) return argument_error("index", std::move(i).error());
  std::int64_t at = *i;
  if (at < 0) at += static_cast<std::int64_t>(length);
  if (at < 0 || static_cast<std::uint64_t>(at) >= length) {
    return index_error(std::string(Payload::kClass.name) + " index " + std::to_string(*i) + " out of range for length " +
                       std::to_string(length));
  }
  return static_cast<std::size_t>(at);
}

template <class Payload>
PyObject* item(PyObject* self, PyObject* index) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    ORLIX_PY_LET(list, extract_ref<Payload>(self));
    ORLIX_PY_LET(at, element_position<Payload>(index, (*list)->modules.size()));
    return Ref::borrow((*list)->modules[*at].get());
  });
}

template <class Payload>
Outcome<Ref> append_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"module"};
  static const std::string kName = std::string(Payload::kClass.name) + ".append";
  static const FunctionSignature kSig{kName.c_str(), kParams, 1, 1};
  Arguments<1> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(list, extract_mut<Payload>(self));
  (*list)->modules.push_back(Ref::borrow(a.slot(0)));
  return Ref::borrow(Py_None);
}

// ---- ModuleList(modules=None) ---------------------------------------------------------------------------------

constexpr const char* kModulesParam[] = {"modules"};
constexpr FunctionSignature kListNew{"ModuleList.__new__", kModulesParam, 1, 0};

Outcome<Ref> module_list_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kListNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(modules, a.convert_optional(0, extract_arg_modules));
  PyModuleList payload;
  if (*modules) payload.modules = std::move(**modules);
  return create_py_object(std::move(payload));
}

constexpr FunctionSignature kExtend{"ModuleList.extend", kModulesParam, 1, 1};

Outcome<Ref> extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kExtend);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(list, extract_mut<PyModuleList>(self));
  ORLIX_PY_LET(modules, a.convert(0, extract_arg_modules));
  for (Ref& m : *modules) (*list)->modules.push_back(std::move(m));
  return Ref::borrow(Py_None);
}

// Item assignment replaces an element (the list never grows); deletion is refused before anything is looked at.
int assign_item(PyObject* self, PyObject* index, PyObject* value) noexcept {
  return call_boundary_status([&]() -> Outcome<void> {
    if (value == nullptr) return Error::lazy(PyExc_NotImplementedError, "can't delete item");
    ORLIX_PY_LET(list, extract_mut<PyModuleList>(self));
    ORLIX_PY_LET(at, element_position<PyModuleList>(index, (*list)->modules.size()));
    (*list)->modules[*at] = Ref::borrow(value);  // the old element is released
    return {};
  });
}

PyMethodDef module_list_methods[] = {
    fast_method<append_to<PyModuleList>>("append",
                                         "append($self, module)\n--\n\nAppend a single module to the end of the list."),
    fast_method<extend>("extend", "extend($self, modules)\n--\n\nExtend the list with an iterable of modules."),
    noarg_method<collect_parameters<PyModuleList>>(
        "parameters",
        "parameters($self)\n--\n\nCollect parameters from all child modules (modules with `.parameters()`)."),
    noarg_method<zero_grad_all<PyModuleList>>("zero_grad", "zero_grad($self)\n--\n\nZero gradients in all child modules."),
    kMethodEnd,
};

PyType_Slot module_list_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<module_list_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PyModuleList>)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance<PyModuleList>)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_instance<PyModuleList>)},
    {Py_tp_methods, module_list_methods},
    {Py_mp_length, reinterpret_cast<void*>(&length<PyModuleList>)},
    {Py_mp_subscript, reinterpret_cast<void*>(&item<PyModuleList>)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&assign_item)},
    {0, nullptr},
};

// ---- Sequential(modules) ------------------------------------------------------------------------------------

constexpr FunctionSignature kSequentialNew{"Sequential.__new__", kModulesParam, 1, 1};

Outcome<Ref> sequential_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kSequentialNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(modules, a.convert(0, extract_arg_modules));
  return create_py_object(PySequential{std::move(*modules)});
}

constexpr const char* kInputParam[] = {"input"};
constexpr FunctionSignature kSequentialForward{"Sequential.forward", kInputParam, 1, 1};

// Each element's `forward` gets the previous result (the first a new Tensor over the input's value and history).
// Whatever an element returns goes to the next one untested; the last result must be a Tensor, whose value and
// history the call returns in a new Tensor object. An element's exception ends the call unchanged.
Outcome<Ref> sequential_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kSequentialForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(seq, extract_ref<PySequential>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(first, create_py_object_Tensor(orlix::Var(**input)));
  Ref x = std::move(*first);
  for (const Ref& element : (*seq)->modules) {
    Ref forward = Ref::steal(PyObject_GetAttrString(element.get(), "forward"));
    if (!forward) return Error::fetch();
    Ref next = Ref::steal(PyObject_CallOneArg(forward.get(), x.get()));
    if (!next) return Error::fetch();
    x = std::move(next);
  }
  ORLIX_PY_LET(value, extract_tensor_value(x.get()));
  x.reset();
  return create_py_object_Tensor(std::move(*value));
}

PyMethodDef sequential_methods[] = {
    fast_method<sequential_forward>("forward",
                                    "forward($self, input)\n--\n\n"
                                    "Forward pass: chains `module.forward(x)` for each module in order.\n\n"
                                    "Each module's `forward` method is called with the output of the\n"
                                    "previous module (or the initial `input` for the first module)."),
    fast_method<append_to<PySequential>>("append",
                                         "append($self, module)\n--\n\nAppend a module to the end of the sequence."),
    noarg_method<collect_parameters<PySequential>>(
        "parameters",
        "parameters($self)\n--\n\n"
        "Collect all learnable parameters from all child modules.\n\n"
        "Each child must expose a `parameters()` method that returns a list of\n"
        "`Tensor` objects. Modules without `parameters()` are silently skipped."),
    noarg_method<zero_grad_all<PySequential>>(
        "zero_grad", "zero_grad($self)\n--\n\nZero the accumulated gradients of all parameters in all modules."),
    kMethodEnd,
};

PyType_Slot sequential_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<sequential_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PySequential>)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance<PySequential>)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_instance<PySequential>)},
    {Py_tp_methods, sequential_methods},
    {Py_mp_length, reinterpret_cast<void*>(&length<PySequential>)},
    {Py_mp_subscript, reinterpret_cast<void*>(&item<PySequential>)},
    {0, nullptr},
};

}  // namespace

ClassDef module_list_class{
    "ModuleList",
    "(modules=None)",
    "Dynamic ordered container of nn modules.\n"
    "\n"
    "Unlike `Sequential`, `ModuleList` does NOT chain forwards automatically.\n"
    "Callers index modules and call `.forward()` explicitly.",
    static_cast<int>(sizeof(Instance<PyModuleList>)),
    module_list_slots,
};

ClassDef sequential_class{
    "Sequential",
    "(modules)",
    "Python-exposed sequential container of nn modules.\n"
    "\n"
    "Chains an ordered list of Python callables (any object with `.forward(x)`)\n"
    "together, passing the output of each as the input to the next.\n"
    "\n"
    "```python\n"
    "model = pyorlix.Sequential([\n"
    "    pyorlix.Linear(784, 256),\n"
    "    pyorlix.LayerNorm(256),\n"
    "])\n"
    "out = model.forward(x)\n"
    "```\n"
    "\n"
    "Each element must be a Python object that has a `forward(tensor) -> tensor`\n"
    "method.",
    static_cast<int>(sizeof(Instance<PySequential>)),
    sequential_slots,
};

}  // namespace orlix::py
