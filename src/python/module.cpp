// Module initialisation of pyorlix: the only exported symbol of the extension.
#include <Python.h>

#include "python/registry.hpp"

namespace {

PyModuleDef pyorlix_module = {
    PyModuleDef_HEAD_INIT, "pyorlix", "Deep learning on the CPU with float64 tensors and reverse-mode autograd.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_pyorlix(void) {
  PyObject* module = PyModule_Create(&pyorlix_module);
  if (module == nullptr) return nullptr;
  if (orlix::py::build_module(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
