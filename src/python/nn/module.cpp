// `Module`: the base class of user-defined models, and the only class of the module that Python may subclass.
//
// Its payload is the training flag (true at construction, set by `train` and `eval`, read by `is_training`); a
// Python subclass keeps its own attributes in its instance dictionary. The containers reach `forward`,
// `parameters` and `zero_grad` of their elements by attribute lookup, so a subclass's overrides are what they
// call. The defaults: `forward` refuses to run, `parameters` is empty, and `zero_grad` zero-fills the gradient of
// every tensor that `self.parameters()` returns (looked up on the object, so a subclass's override is what it
// reaches), in place, as a layer's `zero_grad` does.
//
// The payload holds no Python reference, but a subclass's instance dictionary may hold anything, the object itself
// included, so the class takes part in the cyclic collector: the interpreter's subclass slots visit and clear the
// dictionary, then reach this class's traversal (which visits the type).
#include <tuple>
#include <vector>

#include "python/fields.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyModule {
  static constexpr ClassDef& kClass = module_class;
  bool training = true;
  static constexpr std::tuple<> kReferences{};
};

namespace {

constexpr const char* kNoParams[] = {nullptr};
constexpr FunctionSignature kNew{"Module.__new__", kNoParams, 0, 0};

// The type being instantiated may be a Python subclass: the object is allocated from it, and a subclass that
// defines no __new__ of its own reaches this constructor with its arguments, which are refused.
Outcome<Ref> module_new(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  ORLIX_PY_TRY(extract_arguments(kNew, args, nargs, kwnames, slots));
  return create_object_of_type(reinterpret_cast<PyTypeObject*>(type), PyModule{});
}

constexpr const char* kForwardParams[] = {"_x"};
constexpr FunctionSignature kForward{"Module.forward", kForwardParams, 1, 1};

Outcome<Ref> forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(module, extract_ref<PyModule>(self));
  // The argument is checked first: a non-Tensor is the TypeError, not the NotImplementedError.
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  return Error::lazy(PyExc_NotImplementedError, "Module.forward() must be overridden in subclasses");
}

Outcome<Ref> parameters(PyObject* self) {
  ORLIX_PY_LET(module, extract_ref<PyModule>(self));
  return list_from_objects({});
}

// The tensors `parameters()` returned: any iterable whose items are all Tensors (TypeError naming the type of the
// first that is not); an error while iterating ends the call.
Outcome<std::vector<Ref>> returned_tensors(PyObject* returned) {
  Ref iter = Ref::steal(PyObject_GetIter(returned));
  if (!iter) return Error::fetch();
  std::vector<Ref> tensors;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    if (!is_tensor(item.get())) return conversion_error(item.get(), "Tensor");
    tensors.push_back(std::move(item));
  }
  if (PyErr_Occurred()) return Error::fetch();
  return tensors;
}

// Every item is checked before any gradient is touched. The borrow of self checks the receiver only and is let go
// before `parameters()` runs: that is Python code, which may change the module (`train`, `eval`) or hand the lock
// to a thread that does, and the payload is not read here.
Outcome<Ref> zero_grad(PyObject* self) {
  ORLIX_PY_TRY(extract_ref<PyModule>(self));
  Ref returned = Ref::steal(PyObject_CallMethod(self, "parameters", nullptr));
  if (!returned) return Error::fetch();
  ORLIX_PY_LET(tensors, returned_tensors(returned.get()));
  for (const Ref& t : *tensors) zero_tensor_grad(t);
  return Ref::borrow(Py_None);
}

PyObject* module_repr(PyObject* self) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    ORLIX_PY_LET(module, extract_ref<PyModule>(self));
    return py_str("Module()");
  });
}

PyMethodDef module_methods[] = {
    fast_method<forward>("forward",
                         "forward($self, _x)\n--\n\n"
                         "Override in subclasses to compute the module output from `x`.\n\n"
                         "The default raises `NotImplementedError`."),
    noarg_method<parameters>("parameters",
                             "parameters($self)\n--\n\n"
                             "Return the learnable parameters of this module.\n\n"
                             "Override in subclasses to return `[param1, param2, ...]`."),
    noarg_method<zero_grad>("zero_grad",
                            "zero_grad($self)\n--\n\n"
                            "Zero the gradients of all parameters returned by `parameters()`."),
    train_method<&PyModule::training>("train($self, mode=True)\n--\n\nSet the module to training mode."),
    eval_method<&PyModule::training>("eval($self)\n--\n\nSet the module to evaluation mode."),
    kMethodEnd,
};

PyGetSetDef module_getset[] = {
    field<&PyModule::training>("is_training", "Whether the module is in training mode."),
    kGetSetEnd,
};

PyType_Slot module_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<module_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PyModule>)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance<PyModule>)},
    {Py_tp_repr, reinterpret_cast<void*>(&module_repr)},
    {Py_tp_methods, module_methods},
    {Py_tp_getset, module_getset},
    {0, nullptr},
};

}  // namespace

ClassDef module_class{
    "Module",
    "()",
    "Abstract base class for user-defined pyorlix modules.\n"
    "\n"
    "Subclass this in Python and override `forward(self, x)`.\n"
    "\n"
    "Built-in helper methods:\n"
    "- `parameters()` \xe2\x80\x94 returns an empty list by default; subclasses should\n"
    "  override to return their learnable tensors.\n"
    "- `zero_grad()` \xe2\x80\x94 iterates over `self.parameters()` and zeros each gradient.\n"
    "- `train(mode=True)` / `eval()` \xe2\x80\x94 set the training flag that `is_training`\n"
    "  reads; nothing else in `Module` reads it.",
    static_cast<int>(sizeof(Instance<PyModule>)),
    module_slots,
    nullptr,
    true,
};

}  // namespace orlix::py
