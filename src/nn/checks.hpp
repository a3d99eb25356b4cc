// The shape checks the layers share. Shapes and sizes inside messages use the diagnostic form ("[2, 3]", decimal
// sizes): `orlix::diag_string` and the equality check `orlix::check_eq` of base/diag.hpp.
#pragma once

#include <cstdint>

#include "base/diag.hpp"
#include "core/shape_vec.hpp"

namespace orlix_nn {

// Extent `axis` of `shape`, or the runtime's bounds report "index out of bounds: the len is <rank> but the index
// is <axis>" for a shape of too small a rank.
std::uint64_t extent(const orlix::ShapeVec& shape, std::size_t axis);

}  // namespace orlix_nn
