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
//
// The cyclic garbage collector. A payload that holds references to Python objects lists them, in payload order,
// as pointers to its members of type `Ref` or `std::vector<Ref>`:
//     static constexpr std::tuple kReferences{&PyLinear::weight, &PyLinear::bias};
// Its class then takes part in the interpreter's cyclic collector: the class's slots hold
// `{Py_tp_traverse, traverse_instance<Payload>}` (`collector_slots<Payload>()` gives the rows; the type gets the
// collector flag from that row), instances are allocated by the collector's allocator and tracked, and
// deallocation untracks the object before anything of the payload is released. A payload whose references may
// lead to objects of any class (so that a reference cycle can pass through it: the containers, the scheduler's
// optimizer) also declares
//     static constexpr bool kBreaksCycles = true;
// and gets `tp_clear`, which the collector calls on the objects of an unreachable cycle: every list is emptied
// and every single reference set to None (the object stays usable should it outlive the collection). The other
// payloads hold only objects of the module's own classes that cannot lead back to them (the tensors of a layer,
// the sub-layers of a composite layer), so no cycle can pass through them and they are left intact until their
// last reference goes. `Module` lists no references of its own but still takes part: its Python subclasses keep
// their instance dictionaries, which the interpreter's subclass slots visit and clear before reaching ours.
// References are always released in payload order, through `release_references`.
#pragma once

#include <Python.h>

#include <array>
#include <concepts>
#include <new>
#include <string>
#include <tuple>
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

// ---- the cyclic collector (see the top of this file) ------------------------------------------------------------

template <class Payload>
concept HoldsReferences = requires { Payload::kReferences; };

template <class Payload>
concept BreaksCycles = HoldsReferences<Payload> && requires {
  requires Payload::kBreaksCycles;
};

// Releases `references` in order, the lock being held (a non-zero lock count). Objects nest without limit (a
// Sequential of a Sequential of ...), so a release that frees an object whose own references come here again does
// not release them one native frame deeper: while a release runs on this thread, later calls only append to its
// queue, and the outermost call releases everything in a loop, at a constant stack depth. Each object's
// references still go in their own order.
void release_references(std::vector<Ref>&& references) noexcept;

namespace detail {

template <class F>
void each_reference(Ref& r, F& f) {
  f(r);
}
template <class F>
void each_reference(std::vector<Ref>& list, F& f) {
  for (Ref& r : list) f(r);
}

// f(Ref&) for every reference the payload lists, in payload order.
template <HoldsReferences Payload, class F>
void for_each_reference(Payload& payload, F&& f) {
  std::apply([&](auto... member) { (each_reference(payload.*member, f), ...); }, Payload::kReferences);
}

// Moves every reference out of the payload, in payload order: lists are left empty (their memory given back),
// single references empty, or holding None when `to_none` (so that code reading them meets None, not null).
template <HoldsReferences Payload>
std::vector<Ref> take_references(Payload& payload, bool to_none) {
  std::vector<Ref> taken;
  auto take = [&](auto& member) {
    using Member = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<Member, Ref>) {
      if (member) taken.push_back(std::move(member));
      if (to_none) member = Ref::borrow(Py_None);
    } else {
      static_assert(std::is_same_v<Member, std::vector<Ref>>,
                    "kReferences lists members of type Ref or std::vector<Ref>");
      std::vector<Ref> list = std::move(member);
      member = std::vector<Ref>();
      for (Ref& r : list) {
        if (r) taken.push_back(std::move(r));
      }
    }
  };
  std::apply([&](auto... member) { (take(payload.*member), ...); }, Payload::kReferences);
  return taken;
}

[[noreturn]] void collector_mismatch(PyTypeObject* type, bool payload_holds_references);

}  // namespace detail

// Traversal slot: the object's type (every class of the module is a heap type, and so is a Python subclass, whose
// own slot visits its dictionary and then reaches this one) and every reference of the payload. Runs with the
// lock held; the payload's references change only under the lock, so nothing moves while they are visited.
template <HoldsReferences Payload>
int traverse_instance(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  int result = 0;
  detail::for_each_reference(Instance<Payload>::from(self)->payload(), [&](const Ref& r) {
    if (result == 0 && r) result = visit(r.get(), arg);
  });
  return result;
}

// Clearing slot, called by the collector on the objects of an unreachable cycle: the references are taken out of
// the payload (lists emptied, single references set to None) and released.
//
// Every borrow owns a reference to its object, and the collector treats a reference it cannot see as a root, so
// an object that is borrowed (also by native work running on another thread with the lock released, which reads
// the payload and the objects it reaches) is reachable and never cleared. The flag is tested all the same: a
// borrowed payload is left as it is, which at worst keeps a cycle alive, where clearing would pull references
// out from under the borrower.
template <BreaksCycles Payload>
int clear_instance(PyObject* self) noexcept {
  LockCountScope count;  // the collector holds the lock: references are dropped now, not queued
  Instance<Payload>* inst = Instance<Payload>::from(self);
  if (inst->flag.load() != 0) return 0;
  release_references(detail::take_references(inst->payload(), true));
  return 0;
}

// The collector rows of a payload's slot table: traversal (and clearing, for a payload that breaks cycles); the
// rows a payload does not need are end markers, so these go last in a table.
template <HoldsReferences Payload>
std::array<PyType_Slot, 2> collector_slots() {
  PyType_Slot traverse{Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance<Payload>)};
  if constexpr (BreaksCycles<Payload>) {
    return {traverse, PyType_Slot{Py_tp_clear, reinterpret_cast<void*>(&clear_instance<Payload>)}};
  } else {
    return {traverse, PyType_Slot{0, nullptr}};
  }
}

// Moves `payload` into a new instance of `type` (a class of the module, or a Python subclass of a subclassable
// one), borrow flag 0. On failure the payload is dropped and the interpreter's error returned.
//
// A class takes part in the collector exactly when its payload lists references; a class whose table does not
// match its payload is a build error of this module, reported as an internal failure before anything is made.
template <class Payload>
Outcome<Ref> create_object_of_type(PyTypeObject* type, Payload&& payload) {
  constexpr bool kHoldsReferences = HoldsReferences<std::decay_t<Payload>>;
  if ((PyType_IS_GC(type) != 0) != kHoldsReferences) [[unlikely]] detail::collector_mismatch(type, kHoldsReferences);
  // The collector's allocator when the type has the collector flag; the object is tracked from here on, but no
  // Python code runs before the payload is in place.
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
// object through its type. A payload that lists references is first untracked (releasing runs arbitrary code,
// which may run the collector, which must not meet a half-destroyed object), then its references are released in
// payload order through `release_references`, so that nests of any depth are freed without recursion.
template <class Payload>
void dealloc_instance(PyObject* self) noexcept {
  LockCountScope count;
  Payload& payload = Instance<Payload>::from(self)->payload();
  if constexpr (HoldsReferences<Payload>) {
    PyObject_GC_UnTrack(self);
    release_references(detail::take_references(payload, false));
  }
  payload.~Payload();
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
