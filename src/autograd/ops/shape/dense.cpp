#include "autograd/ops/shape/dense.hpp"

#include "base/failure.hpp"

namespace orlix_autograd::shape_detail {

DenseValues::DenseValues(const TensorData& t) {
  if (t.rank() == 0) {
    // One element at the layout's offset; the strided copy does not take rank 0.
    const std::span<const double> all = t.storage_elements();
    if (t.offset() >= all.size()) orlix::invariant_failure("tensor element offset beyond its storage");
    dense_ = t;
    values_ = all.subspan(t.offset(), 1);
    return;
  }
  dense_ = t.contiguous();
  values_ = dense_.as_slice();
}

TensorData with_shape(const TensorData& dense, const ShapeVec& shape) {
  if (dense.shape() == shape) return dense;
  if (dense.rank() != 0 && !shape.empty()) return dense.reshape(shape);
  // One element on at least one side: every axis has extent 1, so any stride reaches it.
  orlix::ShapeVec strides;
  bool one = dense.numel() == 1;
  for (std::uint64_t e : shape) one = one && e == 1;
  if (!one) orlix::invariant_failure("with_shape: element counts differ: " + orlix::format_list(dense.shape()) + " vs " +
                                     orlix::format_list(shape));
  for (std::size_t i = 0; i < shape.size(); ++i) strides.push_back(1);
  return TensorData(orlix::Layout(shape, std::move(strides), dense.offset()), dense.storage);
}

TensorData regrouped(const TensorData& g, const ShapeVec& shape) {
  if (g.layout.is_dense_row_major()) return with_shape(g, shape);
  return with_shape(g.contiguous(), shape);
}

std::vector<std::uint64_t> row_major_strides(std::span<const std::uint64_t> shape) {
  std::vector<std::uint64_t> strides(shape.size());
  std::uint64_t s = 1;
  for (std::size_t j = shape.size(); j-- > 0;) {
    strides[j] = s;
    s *= shape[j];
  }
  return strides;
}

}  // namespace orlix_autograd::shape_detail
