#include "ops/unary.hpp"

#include "strided/kernels/elementwise/dispatch.hpp"

namespace orlix_ops {

orlix::TensorData elementwise_unary(UnaryOp op, UnaryScalarParam param, const orlix::TensorData& input) {
  orlix::TensorData out = orlix::TensorData::uninit(input.shape());
  // The new buffer is unshared, so taking it for writing copies nothing.
  std::span<double> elements = out.storage.make_mut();
  zuna::elementwise_unary(op, param, input.layout, input.storage.as_f64(), out.layout, elements)
      .expect("orlix-zuna elementwise_unary failed");
  return out;
}

}  // namespace orlix_ops
