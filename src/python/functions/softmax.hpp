// Bodies shared by the softmax-family module functions and the Tensor methods `softmax` and `log_softmax`.
#pragma once

#include <Python.h>

#include <cstdint>

#include "python/tensor/tensor_object.hpp"

namespace orlix::py {

// Softmax along `dim` (a value of 2^63 or more reaches the operation as dim − 2^64, counting from the end).
Outcome<Ref> run_softmax(const TensorRef& input, std::uint64_t dim);
// Log-softmax along `axis`.
Outcome<Ref> run_log_softmax(const TensorRef& input, std::uint64_t axis);

// Method-table rows of the Tensor methods `softmax` and `log_softmax` (null-terminated).
extern PyMethodDef tensor_softmax_methods[];

}  // namespace orlix::py
