// Whole-tensor reductions of the CPU backend.
#pragma once

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

// Sum of every element (0.0 for no elements; the single element for a tensor without axes). The input is
// summed as one contiguous line through the rank-1 sum reduction, in place when it is dense row-major with
// offset 0, else after a dense copy, so its order of additions is that of the sum slice kernel.
double sum_all(const orlix::TensorData& input);

// Largest / smallest element, by the axis reduction of the same flat line (its rule for NaN). The caller refuses
// a tensor without elements; one reaching here is an invariant failure.
double max_all(const orlix::TensorData& input);
double min_all(const orlix::TensorData& input);

// Square root of the sum of the squares, without scaling (an element beyond about 1.34e154 makes it +inf).
double norm_l2(const orlix::TensorData& input);

}  // namespace orlix_ops
