// Number-protocol slots of Tensor (operators.cpp).
#pragma once

#include <Python.h>

#include "python/tensor/tensor_object.hpp"

namespace orlix::py {

PyObject* tensor_add(PyObject* a, PyObject* b) noexcept;
PyObject* tensor_sub(PyObject* a, PyObject* b) noexcept;
PyObject* tensor_mul(PyObject* a, PyObject* b) noexcept;
PyObject* tensor_div(PyObject* a, PyObject* b) noexcept;
PyObject* tensor_matmul(PyObject* a, PyObject* b) noexcept;
PyObject* tensor_pow(PyObject* a, PyObject* b, PyObject* modulus) noexcept;
PyObject* tensor_neg(PyObject* a) noexcept;
PyObject* tensor_abs(PyObject* a) noexcept;

}  // namespace orlix::py
