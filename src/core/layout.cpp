#include "core/layout.hpp"

#include <string>

#include "base/failure.hpp"

namespace orlix {

Layout Layout::contiguous(ShapeVec shape) {
  const std::size_t r = shape.size();
  ShapeVec strides(r, 0);
  if (r != 0) {
    strides[r - 1] = 1;
    for (std::size_t k = r - 1; k >= 1; --k) strides[k - 1] = shape[k] * strides[k];
  }
  return Layout(std::move(shape), std::move(strides), 0);
}

Layout Layout::slice_ranges(std::span<const AxisRange> ranges) const {
  const std::size_t r = rank();
  if (ranges.size() != r)
    equality_failure("ranges.len() != ndim", std::to_string(ranges.size()), std::to_string(r));
  ShapeVec new_shape;
  ShapeVec new_strides;
  new_shape.reserve(r);
  new_strides.reserve(r);
  std::uint64_t new_offset = offset;
  for (std::size_t k = 0; k < r; ++k) {
    const AxisRange range = ranges[k];
    if (range.end < range.start || range.end > shape[k]) {
      invariant_failure("slice [" + std::to_string(range.start) + ".." + std::to_string(range.end) + ") out of dim " +
                        std::to_string(k) + "=" + std::to_string(shape[k]));
    }
    new_shape.push_back(range.end - range.start);
    new_strides.push_back(strides[k]);
    new_offset += range.start * strides[k];
  }
  return Layout(std::move(new_shape), std::move(new_strides), new_offset);
}

std::uint64_t Layout::numel() const noexcept {
  std::uint64_t n = 1;
  for (std::uint64_t e : shape) n *= e;
  return n;
}

bool Layout::is_dense_row_major() const noexcept {
  std::uint64_t expected = 1;
  for (std::size_t k = rank(); k-- > 0;) {
    const std::uint64_t extent = shape[k];
    if (extent >= 2 && strides[k] != expected) return false;
    expected *= extent;
  }
  return true;
}

}  // namespace orlix
