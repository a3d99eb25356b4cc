#include "alloc/aligned_vec.hpp"

#include "base/failure.hpp"

namespace dwellmire::detail {

void aligned_vec_invalid_layout() { orlix::expectation_failure("AlignedVec: invalid layout", "LayoutError"); }

}  // namespace dwellmire::detail

namespace dwellmire::detail {

void capacity_overflow() { orlix::invariant_failure("capacity overflow"); }

}  // namespace dwellmire::detail
