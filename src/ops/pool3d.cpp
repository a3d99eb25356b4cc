// Three spatial axes: the forward and gradient kernels with S = 3.
#include "ops/detail/pool_impl.hpp"

namespace orlix_ops {

TensorData max_pool3d(const TensorData& input, const PoolParams& p) {
  return nn_detail::pool_forward<3, true>("max_pool3d", input, p);
}
TensorData avg_pool3d(const TensorData& input, const PoolParams& p) {
  return nn_detail::pool_forward<3, false>("avg_pool3d", input, p);
}

void max_pool3d_backward(const TensorData& input, const TensorData& grad_output, const PoolParams& p,
                         TensorData& grad_input) {
  nn_detail::pool_backward<3, true>("max_pool3d_backward", &input, grad_output, p, grad_input);
}
void avg_pool3d_backward(const TensorData& grad_output, const PoolParams& p, TensorData& grad_input) {
  nn_detail::pool_backward<3, false>("avg_pool3d_backward", nullptr, grad_output, p, grad_input);
}

}  // namespace orlix_ops
