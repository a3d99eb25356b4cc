// The strided-library operations that tensor views and contiguous copies delegate to.
//
// Views and copies never compute layouts themselves: reshape, broadcast and materialisation follow the
// strided library's rules (rank limits, check order, error values). This header names the calls in one place so
// that the tensor code reads the same whichever implementation serves them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/layout.hpp"
#include "strided/layout.hpp"

namespace orlix::detail {

// A tensor layout brought to a fixed rank: right-aligned, padded in front with extent-1 axes, every extent-1
// axis with stride 0, signed strides.
struct FixedLayout {
  std::array<std::uint64_t, zuna::kMaxRank> shape{};
  std::array<std::int64_t, zuna::kMaxRank> strides{};
  std::uint64_t offset = 0;
  std::size_t rank = 0;
  zuna::ShapeSpan shape_span() const { return {shape.data(), rank}; }
  zuna::StrideSpan stride_span() const { return {strides.data(), rank}; }
  zuna::Sizes sizes() const { return zuna::Sizes(shape.begin(), shape.begin() + rank); }
};

// Conversion to rank `rank` (1 to 6): "orlix rank {} exceeds zuna const rank {}" for a longer layout,
// `Overflow` "orlix stride exceeds isize range" for a stride beyond the signed range on an axis of extent other
// than 1.
zuna::Result<FixedLayout> to_fixed_rank(const Layout& layout, std::size_t rank);

// Row-major layout of `shape` over the source's storage, keeping its offset.
zuna::Result<Layout> reshape_layout(const Layout& source, zuna::ShapeSpan shape);

// Common shape of two shapes (right-aligned, extent 1 stretches), ranks 0 to 6.
zuna::Result<zuna::Sizes> broadcast_shapes(zuna::ShapeSpan lhs, zuna::ShapeSpan rhs);

// `source` expanded to `shape` with stride 0 on repeated axes.
zuna::Result<Layout> broadcast_layout(const Layout& source, zuna::ShapeSpan shape);

// The elements that `layout` addresses in `data` (the whole storage, `len` elements), in row-major order of
// the logical indices.
template <class T>
zuna::Result<std::vector<T>> materialize_contiguous(const Layout& layout, const T* data, std::uint64_t len);

}  // namespace orlix::detail
