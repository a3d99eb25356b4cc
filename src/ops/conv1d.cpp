// One spatial axis: the dot-product row kernel and the generic element and gradient kernels with S = 1.
#include "ops/detail/conv_entry.hpp"

namespace orlix_ops {

namespace {
constexpr nn_detail::ConvNames kNames{"conv1d", "conv1d_backward"};
}

void conv1d(const TensorData& input, const TensorData& weight, const TensorData* bias, std::uint64_t stride,
            std::uint64_t padding, std::uint64_t dilation, TensorData& output) {
  nn_detail::conv_forward<1>(kNames, input, weight, bias, stride, padding, dilation, output);
}

orlix::ShapeVec conv1d_output_shape(const TensorData& input, const TensorData& weight, std::uint64_t stride,
                                    std::uint64_t padding, std::uint64_t dilation) {
  return orlix::ShapeVec(
      nn_detail::conv_output_shape(nn_detail::conv_geometry<1>(kNames.op, input, weight, stride, padding, dilation)));
}

void conv1d_backward(const TensorData& grad_output, const TensorData& input, const TensorData& weight,
                     std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData* grad_input,
                     TensorData* grad_weight, TensorData* grad_bias) {
  nn_detail::conv_backward<1>(kNames, grad_output, input, weight, stride, padding, dilation, grad_input, grad_weight,
                              grad_bias);
}

}  // namespace orlix_ops
