// `shutdown()`: stops the global executor for good.
//
// With the interpreter lock released it creates the global executor if no parallel call has yet, sets its
// stopped flag and shuts it down (queued tasks still run, workers are joined). A second call does nothing more.
// Later parallel calls fail with the executor's message; serial paths keep working.
#include "python/arguments.hpp"
#include "python/tables.hpp"
#include "runtime/palvar/global.hpp"

namespace orlix::py {
namespace {

constexpr const char* kNoParams[] = {nullptr};
constexpr FunctionSignature kShutdown{"shutdown", kNoParams, 0, 0};

Outcome<Ref> shutdown(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  ORLIX_PY_TRY(extract_arguments(kShutdown, args, nargs, kwnames, slots));
  run_unlocked([] { palvar::shutdown_global_executor(); });
  return Ref::borrow(Py_None);
}

}  // namespace

PyMethodDef shutdown_functions[] = {
    fast_method<shutdown>("shutdown", "shutdown()\n--\n\nStops the global executor; it cannot be restarted."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
