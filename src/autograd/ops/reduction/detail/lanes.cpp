#include "autograd/ops/reduction/detail/lanes.hpp"

namespace orlix_autograd::detail {

TensorData spread_to(const TensorData& g, const ShapeVec& shape) {
  if (shape.empty()) return shape_detail::with_shape(g, shape);
  return g.broadcast_to(shape);
}

}  // namespace orlix_autograd::detail
