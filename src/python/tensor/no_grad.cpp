// `no_grad`: a context manager that switches gradient recording off on the calling thread.
//
// Entering adds 1 to the thread's no_grad depth, leaving subtracts 1 (never below 0); operations record graph
// nodes only while the depth is 0. Other threads are not affected. `__exit__` never suppresses an exception.
#include "autograd/grad_mode.hpp"
#include "python/arguments.hpp"
#include "python/tables.hpp"

namespace orlix::py {
namespace {

struct NoGrad {};
using NoGradInstance = Instance<NoGrad>;

constexpr const char* kNoParams[] = {nullptr};
constexpr FunctionSignature kNew{"no_grad.__new__", kNoParams, 0, 0};

Outcome<Ref> no_grad_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  ORLIX_PY_TRY(extract_arguments(kNew, args, nargs, kwnames, slots));
  return create_object(no_grad_class, NoGrad{});
}

Outcome<Ref> enter(PyObject* self) {
  orlix::set_no_grad_depth(orlix::no_grad_depth() + 1);
  return Ref::borrow(self);
}

constexpr const char* kExitParams[] = {"exc_type", "exc", "tb"};
constexpr FunctionSignature kExit{"no_grad.__exit__", kExitParams, 3, 3};

Outcome<Ref> exit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kExit);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  const std::uint64_t depth = orlix::no_grad_depth();
  if (depth > 0) orlix::set_no_grad_depth(depth - 1);
  return Ref::borrow(Py_False);
}

PyMethodDef no_grad_methods[] = {
    noarg_method<enter>("__enter__", "__enter__($self)\n--\n\nSwitches recording off on this thread."),
    fast_method<exit>("__exit__",
                      "__exit__($self, exc_type, exc, tb)\n--\n\nUndoes one __enter__; never suppresses exceptions."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot no_grad_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<no_grad_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<NoGrad>)},
    {Py_tp_methods, no_grad_methods},
    {0, nullptr},
};

}  // namespace

ClassDef no_grad_class{
    "no_grad",
    "()",
    "Context manager that switches gradient recording off on the calling thread while it is active.",
    static_cast<int>(sizeof(NoGradInstance)),
    no_grad_slots,
};

}  // namespace orlix::py
