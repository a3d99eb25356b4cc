// Module initialisation of pyorlix.
#include <Python.h>

namespace {

PyModuleDef pyorlix_module = {
    PyModuleDef_HEAD_INIT, "pyorlix", "Deep learning on the CPU with float64 tensors and reverse-mode autograd.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_pyorlix(void) {
  PyObject* module = PyModule_Create(&pyorlix_module);
  if (module == nullptr) return nullptr;
  // Invariant failures reach Python as PanicException; it derives from BaseException so that
  // `except Exception` does not swallow them.
  PyObject* panic = PyErr_NewExceptionWithDoc("pyorlix.PanicException",
                                              "An internal invariant of pyorlix failed.", PyExc_BaseException, nullptr);
  if (panic == nullptr || PyModule_AddObject(module, "PanicException", panic) < 0) {
    Py_XDECREF(panic);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
