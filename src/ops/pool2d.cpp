// Two spatial axes: the forward and gradient kernels with S = 2.
#include "ops/detail/pool_impl.hpp"

namespace orlix_ops {

TensorData max_pool2d(const TensorData& input, const PoolParams& p) {
  return nn_detail::pool_forward<2, true>("max_pool2d", input, p);
}
TensorData avg_pool2d(const TensorData& input, const PoolParams& p) {
  return nn_detail::pool_forward<2, false>("avg_pool2d", input, p);
}

void max_pool2d_backward(const TensorData& input, const TensorData& grad_output, const PoolParams& p,
                         TensorData& grad_input) {
  nn_detail::pool_backward<2, true>("max_pool2d_backward", &input, grad_output, p, grad_input);
}
void avg_pool2d_backward(const TensorData& grad_output, const PoolParams& p, TensorData& grad_input) {
  nn_detail::pool_backward<2, false>("avg_pool2d_backward", nullptr, grad_output, p, grad_input);
}

TensorData max_pool2d_input_grad(const TensorData& input, const TensorData& grad_output, const PoolParams& p) {
  TensorData z = TensorData::uninit(input.shape());
  nn_detail::pool_backward<2, true>("max_pool2d_backward", &input, grad_output, p, z, true);
  return z;
}
TensorData avg_pool2d_input_grad(const orlix::ShapeVec& input_shape, const TensorData& grad_output,
                                 const PoolParams& p) {
  TensorData z = TensorData::uninit(input_shape);
  nn_detail::pool_backward<2, false>("avg_pool2d_backward", nullptr, grad_output, p, z, true);
  return z;
}

}  // namespace orlix_ops
