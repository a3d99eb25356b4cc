// Module initialisation of pyorlix: the only exported symbol of the extension.
#include <Python.h>

#include "platform/cpu.hpp"
#include "platform/env.hpp"
#include "python/registry.hpp"

namespace {

PyModuleDef pyorlix_module = {
    PyModuleDef_HEAD_INIT, "pyorlix", "Deep learning on the CPU with float64 tensors and reverse-mode autograd.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The tests run their suite once per instruction set: ORLIX_TEST_ISA ("baseline", "avx2" or "avx512"), read once
// here before any kernel runs, narrows the set every kernel sees through the processor-feature test override. It
// never widens what the machine has (a wider name gives the machine's own set), and when it is not set nothing is
// forced. Returns false with ImportError set for any other name.
bool apply_test_isa() {
  const auto name = orlix::platform::env_var("ORLIX_TEST_ISA");
  if (!name || name->empty()) return true;
  const auto forced = orlix::platform::cpu_features_named(*name);
  if (!forced) {
    PyErr_Format(PyExc_ImportError, "ORLIX_TEST_ISA must be baseline, avx2 or avx512, not '%s'", name->c_str());
    return false;
  }
  orlix::platform::set_cpu_features_override_for_testing(*forced);
  return true;
}

}  // namespace

PyMODINIT_FUNC PyInit_pyorlix(void) {
  if (!apply_test_isa()) return nullptr;
  PyObject* module = PyModule_Create(&pyorlix_module);
  if (module == nullptr) return nullptr;
  if (orlix::py::build_module(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
