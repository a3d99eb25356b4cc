#include "nn/checks.hpp"

#include <string>

#include "base/failure.hpp"

namespace orlix_nn {

std::uint64_t extent(const orlix::ShapeVec& shape, std::size_t axis) {
  if (axis >= shape.size()) {
    orlix::invariant_failure("index out of bounds: the len is " + std::to_string(shape.size()) +
                             " but the index is " + std::to_string(axis));
  }
  return shape[axis];
}

}  // namespace orlix_nn
