// Three spatial axes: the transposed-convolution passes with S = 3.
#include "ops/detail/conv_transpose_impl.hpp"

namespace orlix_ops {

void conv_transpose3d(const TensorData& input, const TensorData& weight, const TensorData* bias,
                      std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData& output) {
  nn_detail::conv_transpose_forward<3>("conv_transpose3d", input, weight, bias, stride, padding, dilation, output);
}

void conv_transpose3d_backward(const TensorData& grad_output, const TensorData& input, const TensorData& weight,
                               std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation,
                               TensorData* grad_input, TensorData* grad_weight, TensorData* grad_bias) {
  nn_detail::conv_transpose_backward<3>("conv_transpose3d_backward", grad_output, input, weight, stride,
                                        padding, dilation, grad_input, grad_weight, grad_bias);
}

}  // namespace orlix_ops
