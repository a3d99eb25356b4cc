// One spatial axis: the transposed-convolution passes with S = 1.
#include "ops/detail/conv_transpose_impl.hpp"

namespace orlix_ops {

void conv_transpose1d(const TensorData& input, const TensorData& weight, const TensorData* bias,
                      std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData& output) {
  nn_detail::conv_transpose_forward<1>("conv_transpose1d", input, weight, bias, stride, padding, dilation, output);
}

void conv_transpose1d_backward(const TensorData& grad_output, const TensorData& input, const TensorData& weight,
                               std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation,
                               TensorData* grad_input, TensorData* grad_weight, TensorData* grad_bias) {
  nn_detail::conv_transpose_backward<1>("conv_transpose1d_backward", grad_output, input, weight, stride,
                                        padding, dilation, grad_input, grad_weight, grad_bias);
}

}  // namespace orlix_ops
