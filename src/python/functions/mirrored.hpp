// Module functions whose first parameter is a tensor, and the Tensor methods of the same name, from one body.
//
// A body reads its bound arguments from the slots of the function's signature: slot 0 is `input`, the others
// follow. The function entry binds every parameter; the method entry puts the receiver into slot 0 and binds the
// call's own arguments under the method signature ("Tensor.name", the function's parameters after the first), so
// conversions, checks, messages and results are the function's. A family of functions declares each member once:
//
//     constexpr const char* kAxisKeep[] = {"input", "axis", "keepdim"};
//     ORLIX_PY_MIRRORED(sum_axis, kAxisKeep, 2, ", axis, keepdim=False", "")
//     ...
//     PyMethodDef reduction_functions[] = {ORLIX_PY_MIRRORED_FUNCTION(sum_axis, sum_axis_body), ...};
//     PyMethodDef tensor_reduction_methods[] = {ORLIX_PY_MIRRORED_METHOD(sum_axis, sum_axis_body), ...};
#pragma once

#include <Python.h>

#include <iterator>

#include "python/arguments.hpp"
#include "python/class_type.hpp"

namespace orlix::py {

// Every mirrored function has at most this many parameters.
inline constexpr std::size_t kMirroredMaxParams = 4;
using MirroredArgs = Arguments<kMirroredMaxParams>;
using MirroredBody = Outcome<Ref> (*)(MirroredArgs& a);

template <const FunctionSignature& Sig, MirroredBody Body>
Outcome<Ref> mirrored_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static_assert(Sig.count <= kMirroredMaxParams);
  MirroredArgs a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  return Body(a);
}

template <const FunctionSignature& Sig, const FunctionSignature& MethodSig, MirroredBody Body>
Outcome<Ref> mirrored_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  MirroredArgs a(Sig);
  ORLIX_PY_TRY(a.bind_method(self, MethodSig, args, nargs, kwnames));
  return Body(a);
}

}  // namespace orlix::py

// Declares the function signature k_<name>, the method signature k_<name>_method and the two doc strings
// ("<name>(input<tail>)" and "<name>($self<tail>)", then "\n--\n\n" and `doc`).
#define ORLIX_PY_MIRRORED(name, params, required, tail, doc)                                                    \
  constexpr ::orlix::py::FunctionSignature k_##name{#name, params, std::size(params), required};                \
  constexpr ::orlix::py::FunctionSignature k_##name##_method{"Tensor." #name, params + 1, std::size(params) - 1, \
                                                             (required) - 1};                                  \
  constexpr const char* k_##name##_doc = #name "(input" tail ")\n--\n\n" doc;                                   \
  constexpr const char* k_##name##_method_doc = #name "($self" tail ")\n--\n\n" doc;

#define ORLIX_PY_MIRRORED_FUNCTION(name, body) \
  ::orlix::py::fast_method<::orlix::py::mirrored_function<k_##name, body>>(#name, k_##name##_doc)
#define ORLIX_PY_MIRRORED_METHOD(name, body)                                                                   \
  ::orlix::py::fast_method<::orlix::py::mirrored_method<k_##name, k_##name##_method, body>>(#name, \
                                                                                              k_##name##_method_doc)
