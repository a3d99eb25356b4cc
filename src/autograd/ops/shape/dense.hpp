// Small helpers of the shape operations' forwards and backwards: the row-major elements of any value (rank 0
// included), a dense value seen under another shape of the same element count, and row-major strides.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tensor/tensor_data.hpp"

namespace orlix_autograd::shape_detail {

using orlix::ShapeVec;
using orlix::TensorData;

// The elements of `t` in row-major order of its logical indices: its own storage when it is dense row-major at
// offset 0 (or has no axes), else a dense copy that this object keeps alive.
class DenseValues {
 public:
  explicit DenseValues(const TensorData& t);
  std::span<const double> values() const noexcept { return values_; }

 private:
  TensorData dense_;
  std::span<const double> values_;
};

// `dense` (dense row-major, any offset) under `shape`, which holds the same number of elements; a view sharing
// its storage. Unlike `TensorData::reshape` it takes rank 0 on either side (one element, any strides).
TensorData with_shape(const TensorData& dense, const ShapeVec& shape);

// A gradient `g` of any layout (a seed can be a transposed, strided or stretched view) under `shape`, which holds
// the same number of elements: a view of `g` when it is dense row-major, else a view of its dense copy.
TensorData regrouped(const TensorData& g, const ShapeVec& shape);

// Row-major strides of `shape`: the last 1, each earlier the product of the extents after it.
std::vector<std::uint64_t> row_major_strides(std::span<const std::uint64_t> shape);

}  // namespace orlix_autograd::shape_detail
