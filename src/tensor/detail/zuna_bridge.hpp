// The strided-library operations that tensor views and contiguous copies delegate to.
//
// Views and copies never compute layouts themselves: reshape, broadcast and materialisation follow the
// strided library's rules (rank limits, check order, error values). This header names the calls in one place so
// that the tensor code reads the same whichever implementation serves them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/layout.hpp"
#include "strided/layout.hpp"

namespace orlix::detail {

// Row-major layout of `shape` over the source's storage, keeping its offset.
zuna::Result<Layout> reshape_layout(const Layout& source, zuna::ShapeSpan shape);

// `source` expanded to `shape` with stride 0 on repeated axes.
zuna::Result<Layout> broadcast_layout(const Layout& source, zuna::ShapeSpan shape);

// The elements that `layout` addresses in `data` (the whole storage, `len` elements), in row-major order of
// the logical indices.
template <class T>
zuna::Result<std::vector<T>> materialize_contiguous(const Layout& layout, const T* data, std::uint64_t len);

}  // namespace orlix::detail
