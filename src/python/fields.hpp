// Read-only attributes of the module's classes, one table row per attribute: `field<&Payload::member>(name, doc)`.
//
// The getter takes a shared borrow of the object for the read (RuntimeError "Already mutably borrowed" while it
// is exclusively borrowed; the descriptor has already checked the object's type) and converts the member by its
// type:
//   Ref (a Python object held by the payload)   the same object, one more reference; None when the Ref is empty
//   std::uint64_t                               int
//   double                                      float
//   bool                                        True / False
//   std::optional<std::uint64_t>                int or None
//   std::string                                 a new str
// There is no setter, so assigning or deleting the attribute raises the interpreter's AttributeError.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "python/class_type.hpp"
#include "python/objects.hpp"

namespace orlix::py {

inline Ref field_value(const Ref& object) { return Ref::borrow(object ? object.get() : Py_None); }
inline Ref field_value(std::uint64_t value) { return py_int(value); }
inline Ref field_value(double value) { return py_float(value); }
inline Ref field_value(bool value) { return py_bool(value); }
inline Ref field_value(const std::optional<std::uint64_t>& value) {
  return value ? py_int(*value) : Ref::borrow(Py_None);
}
inline Ref field_value(const std::string& value) { return py_str(value); }

template <auto Member>
struct MemberOf;
template <class Class, class Type, Type Class::*Member>
struct MemberOf<Member> {
  using payload = Class;
};

template <auto Member>
Outcome<Ref> field_getter(PyObject* self) {
  using Payload = typename MemberOf<Member>::payload;
  ORLIX_PY_LET(borrow, Shared<Payload>::extract(self));
  return field_value((**borrow).*Member);
}

template <auto Member>
constexpr PyGetSetDef field(const char* name, const char* doc) {
  return PyGetSetDef{name, &getter_entry<field_getter<Member>>, nullptr, doc, nullptr};
}

inline constexpr PyGetSetDef kGetSetEnd{nullptr, nullptr, nullptr, nullptr, nullptr};
inline constexpr PyMethodDef kMethodEnd{nullptr, nullptr, 0, nullptr};

}  // namespace orlix::py
