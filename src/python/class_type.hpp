// Type objects of the module's classes, built from type descriptions, and the entry adapters of their members.
//
// A class is described once by a `ClassDef`: its name, text signature, doc and the interpreter slots (methods,
// attributes, constructor, deallocation, protocol slots). The module builder creates every type at import; later
// uses go through `type_object`, which fails with "failed to create type object for <Class>" when the type could
// not be made. No class except `Module` may be subclassed: only its def sets `subclassable`.
//
// A class whose payload is a struct of its own names its def in the payload, `static constexpr ClassDef& kClass`,
// so that the generic pieces (create_py_object, extract_self, the attribute getters of fields.hpp) need nothing
// but the payload type.
#pragma once

#include <Python.h>

#include <concepts>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/boundary.hpp"
#include "python/borrow.hpp"

namespace orlix::py {

struct ClassDef {
  const char* name;            // Python name, e.g. "Tensor"
  const char* text_signature;  // "(data, requires_grad=False)", or null for a class without constructor
  const char* doc;             // class doc text
  int basicsize;               // sizeof(Instance<Payload>)
  PyType_Slot* slots;          // terminated by {0, nullptr}; Py_tp_doc is added from the fields above
  // Method tables (each null-terminated, the list itself null-terminated) merged into the type's methods, for
  // classes whose members are defined beside the module functions they mirror. Null for none.
  PyMethodDef* const* method_groups = nullptr;
  bool subclassable = false;  // the base-type flag: Python classes may derive from this one
  PyTypeObject* type = nullptr;
  std::string composed_doc = {};
  std::vector<PyMethodDef> merged_methods = {};
};

// Creates the type of `def` (once). Returns it (borrowed) or null with the Python error set; a doc holding a
// NUL byte fails with ValueError "class doc cannot contain nul bytes".
PyTypeObject* create_type_object(ClassDef& def);

// The created type, or the internal failure "failed to create type object for <name>" (printing the pending
// Python error first).
PyTypeObject* type_object(ClassDef& def);

// "'<qualname>' object cannot be converted to '<class_name>'".
Error conversion_error_for(PyObject* object, const char* class_name);

namespace detail {
bool is_instance_slow(PyObject* object, ClassDef& def);
}  // namespace detail

// True when `object` is an instance of the class or of a subtype. The exact class, by far the common case, is
// answered without a call.
inline bool is_instance(PyObject* object, ClassDef& def) {
  if (def.type != nullptr && Py_TYPE(object) == def.type) return true;
  return detail::is_instance_slow(object, def);
}

// Allocates an uninitialised instance of `type` (its allocation slot with 0 items, or the generic one).
Outcome<Ref> alloc_object(PyTypeObject* type);

// Moves `payload` into a new instance of `type` (a class of the module, or a Python subclass of a subclassable
// one), borrow flag 0. On failure the payload is dropped and the interpreter's error returned.
template <class Payload>
Outcome<Ref> create_object_of_type(PyTypeObject* type, Payload&& payload) {
  allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
  PyObject* o = alloc(type, 0);
  if (o == nullptr) return Error::fetch();
  auto* inst = Instance<std::decay_t<Payload>>::from(o);
  ::new (static_cast<void*>(inst->storage)) std::decay_t<Payload>(std::forward<Payload>(payload));
  ::new (static_cast<void*>(&inst->flag)) BorrowFlag();
  return Ref::steal(o);
}

// The same for `def`'s class itself.
template <class Payload>
Outcome<Ref> create_object(ClassDef& def, Payload&& payload) {
  return create_object_of_type(def.type != nullptr ? def.type : type_object(def), std::forward<Payload>(payload));
}

// A payload struct that names its class (`static constexpr ClassDef& kClass`).
template <class Payload>
concept ClassPayload = requires {
  { Payload::kClass } -> std::convertible_to<ClassDef&>;
};

// create_py_object_<Class>: moves the payload into a new object of its class.
template <ClassPayload Payload>
Outcome<Ref> create_py_object(Payload&& payload) {
  return create_object(std::decay_t<Payload>::kClass, std::forward<Payload>(payload));
}

// Shared / exclusive borrow of an argument or receiver as `def`'s class: a TypeError naming the class for another
// type, a RuntimeError when the flag refuses.
template <class Payload>
Outcome<Shared<Payload>> extract_ref(PyObject* object, ClassDef& def) {
  if (!is_instance(object, def)) return conversion_error_for(object, def.name);
  return Shared<Payload>::extract(object);
}
template <class Payload>
Outcome<Exclusive<Payload>> extract_mut(PyObject* object, ClassDef& def) {
  if (!is_instance(object, def)) return conversion_error_for(object, def.name);
  return Exclusive<Payload>::extract(object);
}

// extract_ref_<Class> / extract_mut_<Class> of a payload that names its class: the method's `self` or an argument.
template <ClassPayload Payload>
Outcome<Shared<Payload>> extract_ref(PyObject* object) {
  return extract_ref<Payload>(object, Payload::kClass);
}
template <ClassPayload Payload>
Outcome<Exclusive<Payload>> extract_mut(PyObject* object) {
  return extract_mut<Payload>(object, Payload::kClass);
}

// Deallocation slot: destroys the payload (releasing its references at once, the lock being held) and frees the
// object through its type.
template <class Payload>
void dealloc_instance(PyObject* self) noexcept {
  LockCountScope count;
  Instance<Payload>::from(self)->payload().~Payload();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Constructor slot of a class that has none: TypeError "No constructor defined for <Class>".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

// ---- entry adapters -------------------------------------------------------------------------------------------
using FastBody = Outcome<Ref> (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoArgBody = Outcome<Ref> (*)(PyObject* self);
using GetterBody = Outcome<Ref> (*)(PyObject* self);
using SetterBody = Outcome<void> (*)(PyObject* self, PyObject* value);

template <FastBody Body>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return call_boundary([&] { return Body(self, args, nargs, kwnames); });
}
template <NoArgBody Body>
PyObject* noarg_entry(PyObject* self, PyObject*) noexcept {
  return call_boundary([&] { return Body(self); });
}
template <GetterBody Body>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return call_boundary([&] { return Body(self); });
}
template <SetterBody Body>
int setter_entry(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  return call_boundary_status([&] { return Body(self, value); });
}

// Calls a fast-convention body with a (tuple, dict) call as tp_new receives it.
Outcome<Ref> call_with_tuple(FastBody body, PyObject* self, PyObject* args, PyObject* kwargs);

// Constructor slot running `Body` under the boundary. The body gets the type being instantiated as `self`: the
// class itself, or a Python subclass of a subclassable class (which the body allocates with
// `create_object_of_type`).
template <FastBody Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return call_boundary([&] { return call_with_tuple(Body, reinterpret_cast<PyObject*>(type), args, kwargs); });
}

// A method-table row in the fast convention (flags 130).
template <FastBody Body>
constexpr PyMethodDef fast_method(const char* name, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&fast_entry<Body>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}
// A static method row in the fast convention: the body gets no receiver (`self` is null).
template <FastBody Body>
constexpr PyMethodDef static_method(const char* name, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&fast_entry<Body>)),
                     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}
// A method-table row without arguments: the interpreter refuses arguments with its own message.
template <NoArgBody Body>
constexpr PyMethodDef noarg_method(const char* name, const char* doc) {
  return PyMethodDef{name, &noarg_entry<Body>, METH_NOARGS, doc};
}

}  // namespace orlix::py
