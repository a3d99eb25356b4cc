// Arguments and results that are lists of tensors.
//
// A tensor-list argument is any object that passes the interpreter's sequence check except a str; its elements,
// gathered by iterating it, must all be Tensors ("'int' object cannot be converted to 'Tensor'" otherwise). The
// call holds a reference on each element; no element is borrowed at that stage. Functions that compute on the
// elements take their values afterwards, each under a momentary shared borrow (an element an in-place method
// holds exclusively at that moment is an internal failure beginning "Already mutably borrowed").
#pragma once

#include <Python.h>

#include <vector>

#include "autograd/var.hpp"
#include "python/outcome.hpp"

namespace orlix::py {

Outcome<std::vector<Ref>> to_tensor_objects(PyObject* o);

// Copies of the elements' values (storage, grad slot and grad_fn shared), in list order.
std::vector<orlix::Var> tensor_values(const std::vector<Ref>& objects);

// A new list of new Tensors, one per value, in order; each is detached when the thread is inside no_grad and
// `detach` is set.
Outcome<Ref> tensor_list(std::vector<orlix::Var> values, bool detach);

}  // namespace orlix::py
