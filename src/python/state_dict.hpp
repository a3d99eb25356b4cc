// The Python `StateDict`: named tensor values, the form in which layers export and import their state.
//
// The payload is a name -> value map seeded per map (its iteration order is unspecified). Values are snapshots
// sharing storage: they carry no grad slot or grad_fn, and since every write into a shared buffer copies it first,
// later in-place changes of an inserted tensor do not show in the map, nor changes of a fetched one in the map.
#pragma once

#include <Python.h>

#include "python/class_type.hpp"
#include "python/tables.hpp"
#include "tensor/named_tensors.hpp"

namespace orlix::py {

struct PyStateDict {
  static constexpr ClassDef& kClass = state_dict_class;
  orlix::NamedTensorMap map;
};

// A `StateDict` argument, borrowed shared (TypeError "'<type>' object cannot be converted to 'StateDict'").
inline Outcome<Shared<PyStateDict>> extract_ref_StateDict(PyObject* object) {
  return extract_ref<PyStateDict>(object);
}

inline Outcome<Ref> create_py_object_StateDict(orlix::NamedTensorMap map) {
  return create_py_object(PyStateDict{std::move(map)});
}

}  // namespace orlix::py
