// Transposed convolution of channels-first tensors in one, two and three spatial axes (the adjoint of the
// convolution with respect to its input), and its gradients.
//
// Shapes: input [N, C_in, in...], weight [C_in, C_out, k...], bias [C_out], output [N, C_out, out...]; the
// output extents are the caller's (the layers add output_padding to (in − 1)·stride − 2·padding +
// dilation·(k − 1) + 1). Along an axis, input position i and tap t meet output position
// o = i·stride − padding + t·dilation; pairs that land outside [0, out) contribute nothing.
//
// Forward: every output element is a running sum from 0.0 of products x[n, ci, i...]·w[ci, co, t...], each
// product rounded before it is added (no fused step), taken in the order input channel, then input position in
// row-major order, then tap in row-major order; the bias is added last. Each element is computed once, by one
// work item, from the same terms in the same order, so every path, serial or parallel, gives the same bits:
//   - stride 1, dilation >= 1, one kernel extent on every axis: the element path of the convolution on the
//     weight flipped along its taps with its channel axes swapped (the tiled member in two axes), over the input
//     padded by dilation·(k − 1) − padding (cropped where that is negative);
//   - stride >= 2: a gather per output row, one multiply-add sweep over the row's positions per (input channel,
//     tap), taps taken from the last to the first (that is input positions ascending);
//   - stride 0 or dilation 0 (every input position, or every tap, lands on one output position): the scatter
//     loop itself, on the calling thread.
//
// Backward, for stride and dilation of at least 1 (fills the destinations that are given; their old values are
// ignored), on the convolution's element kernels:
//   input gradient (n, ci, i...): running sum over co, then the taps in row-major order, of g[n, co, o...]·w
//     (the convolution of g with the weight read as [C_in, C_out, k...])
//   weight gradient (ci, co, t...): running sum over n, then the input positions in row-major order, of g·x
//   bias gradient co: running sum over n, then the output positions in row-major order, of g
//
// Inputs are read through their layouts (any strides and offset); destinations are made private first.
// Checks: ranks, the weight's axis 0 against C_in, the output's batch and channel extents, the bias length,
// destination shapes, stride and dilation of the backward, geometry whose positions would leave the signed
// 64-bit range, and every layout against its storage. Failures
// are invariant failures naming the operation ("conv_transpose2d: ...").
#pragma once

#include <cstdint>

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

using orlix::TensorData;

void conv_transpose1d(const TensorData& input, const TensorData& weight, const TensorData* bias,
                      std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData& output);
void conv_transpose2d(const TensorData& input, const TensorData& weight, const TensorData* bias,
                      std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData& output);
void conv_transpose3d(const TensorData& input, const TensorData& weight, const TensorData* bias,
                      std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData& output);

void conv_transpose1d_backward(const TensorData& grad_output, const TensorData& input, const TensorData& weight,
                               std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation,
                               TensorData* grad_input, TensorData* grad_weight, TensorData* grad_bias);
void conv_transpose2d_backward(const TensorData& grad_output, const TensorData& input, const TensorData& weight,
                               std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation,
                               TensorData* grad_input, TensorData* grad_weight, TensorData* grad_bias);
void conv_transpose3d_backward(const TensorData& grad_output, const TensorData& input, const TensorData& weight,
                               std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation,
                               TensorData* grad_input, TensorData* grad_weight, TensorData* grad_bias);

}  // namespace orlix_ops
