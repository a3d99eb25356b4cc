// Registration tables of the module: which functions and classes `PyInit_pyorlix` adds, and in which order.
//
// The module builder adds, in this order:
//   1. the function `shutdown`;
//   2. the tensor companion classes: Tensor, ComplexTensor, TensorIterator, no_grad;
//   3. every other class;
//   4. every other function, group by group;
//   5. the submodule `init` with its fills.
// Each group is one table defined beside its bodies (a null-terminated PyMethodDef array or a ClassDef); adding a
// member means adding a row there, and adding a group means one line in registry.cpp.
#pragma once

#include <Python.h>

namespace orlix::py {

// Runs the builder on a fresh module object. Returns 0, or -1 with the Python error set.
int build_module(PyObject* module);

}  // namespace orlix::py
