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

// a · b, or the failure "capacity overflow" when the product of two sizes does not fit in 64 bits.
std::uint64_t size_product(std::uint64_t a, std::uint64_t b);

}  // namespace orlix_nn
