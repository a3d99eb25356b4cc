// Layout: where the elements of one tensor lie in its storage.
//
// The element at indices (i0, ..., i(r-1)) is storage element offset + i0*strides[0] + ... + i(r-1)*strides[r-1].
// Strides are unsigned element counts (never negative). Nothing here checks a layout against a storage: the
// strided library converts and validates it (`zuna`) before any kernel reads memory.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "core/shape_vec.hpp"

namespace orlix {

// Half-open range [start, end) of one axis.
struct AxisRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct Layout {
  ShapeVec shape;    // extent of each axis; its length is the rank (0 for one element without axes)
  ShapeVec strides;  // element stride of each axis
  std::uint64_t offset = 0;

  Layout() = default;
  Layout(ShapeVec shape_, ShapeVec strides_, std::uint64_t offset_)
      : shape(std::move(shape_)), strides(std::move(strides_)), offset(offset_) {}

  // The dense row-major layout of `shape` with offset 0; the shape is taken over. Stride products are unsigned
  // 64-bit and wrap: constructors refuse shapes whose element count does not fit before they get here.
  static Layout contiguous(ShapeVec shape);

  // The layout of the sub-block given by one range per axis (checked in axis order, the first bad one reported).
  Layout slice_ranges(std::span<const AxisRange> ranges) const;

  std::size_t rank() const noexcept { return shape.size(); }

  // Product of the extents: 1 for rank 0, 0 when any extent is 0. Wraps when it does not fit; use
  // `checked_numel` where the count sizes a buffer.
  std::uint64_t numel() const noexcept;
  bool checked_numel(std::uint64_t& count) const noexcept { return checked_product(shape.span(), count); }

  // Dense row-major test: from the last axis to the first with an expected stride e starting at 1, every axis of
  // extent 2 or more has stride e, and after each axis e is multiplied by its extent. Extent-0 and extent-1 axes
  // may carry any stride. The offset is not looked at.
  bool is_dense_row_major() const noexcept;

  friend bool operator==(const Layout& a, const Layout& b) noexcept {
    return a.shape == b.shape && a.strides == b.strides && a.offset == b.offset;
  }
};

}  // namespace orlix
