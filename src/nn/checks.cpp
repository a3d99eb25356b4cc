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

std::uint64_t size_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p;
  if (__builtin_mul_overflow(a, b, &p)) orlix::invariant_failure("capacity overflow");
  return p;
}

}  // namespace orlix_nn
