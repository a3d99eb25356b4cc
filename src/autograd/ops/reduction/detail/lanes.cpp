#include "autograd/ops/reduction/detail/lanes.hpp"

#include "base/failure.hpp"

namespace orlix_autograd::detail {

TensorData dense_values(const TensorData& t) {
  if (t.rank() == 0) {
    const std::span<const double> all = t.storage_elements();
    if (t.offset() >= all.size()) orlix::invariant_failure("tensor element offset beyond its storage");
    const double v = all[t.offset()];
    return TensorData::from_vec_shapevec(ShapeVec{}, std::span<const double>(&v, 1));
  }
  return t.contiguous();
}

TensorData tensor_of(const ShapeVec& shape, const Buffer& values) {
  return TensorData::from_vec_shapevec(shape, std::span<const double>(values.data(), values.size()));
}

TensorData spread_to(const TensorData& g, const ShapeVec& shape) {
  if (shape.empty()) return TensorData(orlix::Layout(ShapeVec{}, ShapeVec{}, g.offset()), g.storage);
  return g.broadcast_to(shape);
}

}  // namespace orlix_autograd::detail
