// The strategy choices of the convolution entry points, in one place for every dimension.
#include "ops/detail/conv_entry.hpp"

namespace orlix_ops {

ConvRowSchedule conv_row_schedule(int dims, std::uint64_t rows, std::uint64_t hardware_threads, bool hook_installed) {
  if (rows < 2 || hardware_threads < 2 || rows / 4 < hardware_threads) return {};
  // On the executor a one-row part is one cheap task; before it exists every part costs a thread.
  if (dims != 2 && hook_installed) return {1};
  return {(rows - 1) / hardware_threads + 1};
}

ConvForwardPath conv_forward_path(const TensorData& input, const TensorData& weight, const TensorData& output,
                                  std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation) {
  switch (input.rank()) {
    case 3: return nn_detail::conv_forward_path_of<1>(input, weight, output, stride, padding, dilation);
    case 4: return nn_detail::conv_forward_path_of<2>(input, weight, output, stride, padding, dilation);
    case 5: return nn_detail::conv_forward_path_of<3>(input, weight, output, stride, padding, dilation);
    default: nn_detail::fail("conv: input must have 3, 4 or 5 axes, got " + std::to_string(input.rank()));
  }
}

ConvWeightGradPath conv_weight_grad_path(const TensorData& grad_output, const TensorData& input,
                                         const TensorData& grad_weight, std::uint64_t stride,
                                         std::uint64_t padding, std::uint64_t dilation) {
  switch (input.rank()) {
    case 3: return nn_detail::conv_weight_grad_path_of<1>(grad_output, input, grad_weight, stride, padding, dilation);
    case 4: return nn_detail::conv_weight_grad_path_of<2>(grad_output, input, grad_weight, stride, padding, dilation);
    case 5: return nn_detail::conv_weight_grad_path_of<3>(grad_output, input, grad_weight, stride, padding, dilation);
    default: nn_detail::fail("conv: input must have 3, 4 or 5 axes, got " + std::to_string(input.rank()));
  }
}

}  // namespace orlix_ops
