// Indexing and iteration of `Tensor`: `t[i]` and `t[a:b]` on dimension 0, and the `TensorIterator` that `iter(t)`
// returns. Both live in the mapping and iteration slots only, so the interpreter's sequence check stays false for
// tensors and arguments that take a sequence keep refusing them.
#pragma once

#include <Python.h>

#include <span>

#include "autograd/var.hpp"
#include "core/layout.hpp"

namespace orlix::py {

// The slice of `value` by one half-open range per dimension, taken with the interpreter lock released. The result
// is the differentiable slice as it comes (history included); callers strip it under no_grad and wrap it.
orlix::Var slice_unlocked(const orlix::Var& value, std::span<const orlix::AxisRange> ranges);

// Slot bodies of the Tensor class.
PyObject* tensor_subscript(PyObject* self, PyObject* key) noexcept;
PyObject* tensor_iter(PyObject* self) noexcept;

}  // namespace orlix::py
