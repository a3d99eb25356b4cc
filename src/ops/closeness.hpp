// Element tests and repairs of the backend: the closeness of two tensors and the replacement of non-finite values.
#pragma once

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

// 1.0 where |a − b| ≤ |b| · rtol + atol, each operation rounded on its own, else 0.0, in a new tensor of the
// operands' one shape (the caller checks that the shapes are equal). Only |b| scales the tolerance; IEEE rules
// settle every special value (a NaN, or two equal infinities, are never close).
orlix::TensorData isclose(const orlix::TensorData& a, const orlix::TensorData& b, double rtol, double atol);

// True when every pair is close as above (also for no elements).
bool allclose(const orlix::TensorData& a, const orlix::TensorData& b, double rtol, double atol);

// A new tensor of the input's shape with NaN replaced by `nan`, +inf by `posinf` and −inf by `neginf`; every
// other value, the largest finite ones and signed zeros included, is copied unchanged.
orlix::TensorData nan_to_num(const orlix::TensorData& input, double nan, double posinf, double neginf);

}  // namespace orlix_ops
