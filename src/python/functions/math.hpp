// Bodies shared by the element-wise mathematics functions and the Tensor methods of the same names.
//
// A module function binds `input` (shared borrow) and its scalars, a method borrows `self` the same way; both
// then run the same body: the differentiable forward with the interpreter lock released, the no-grad detach
// after the lock is back, and the wrap into a new Tensor.
#pragma once

#include <Python.h>

#include "autograd/var.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {

using UnaryForward = orlix::Var (*)(const orlix::Var&);

Outcome<Ref> run_unary(const TensorRef& input, UnaryForward forward);
Outcome<Ref> run_pow(const TensorRef& input, double exponent);
Outcome<Ref> run_clamp(const TensorRef& input, double min_val, double max_val);

// Method-table rows of the Tensor methods that mirror these functions (null-terminated).
extern PyMethodDef tensor_math_methods[];

}  // namespace orlix::py
