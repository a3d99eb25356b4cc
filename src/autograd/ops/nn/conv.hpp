// The convolution and transposed-convolution nodes, one payload over the spatial rank S (1, 2, 3).
//
// `ConvNode` saves the weight and the input exactly as the forward used them (sharing their storage), the
// geometry and whether the layer has a bias; its inputs are [input, weight] or [input, weight, bias].
//   "conv1d" / "conv2d" / "conv3d": the backward hands the output gradient, the saved tensors and one zero buffer
//     per wanted gradient to the backend's convolution gradient, then adds each buffer into its slot (input,
//     weight, bias in that order). It runs even when no slot is present, so the backend's shape checks run on
//     every backward.
//   "conv_transpose1d" / "2d" / "3d" (weight [C_in, C_out, k...]): the backward is a loop nest over dense forms
//     of the saved tensors and the gradient; output position along an axis for input position i and tap t is
//     i·stride − padding + t·dilation, taps landing outside the output skipped. Each input-gradient element is
//     one running sum over C_out, then the taps in row-major order; each weight-gradient element sums over the
//     batch, then the input positions; each bias element over the batch, then the output positions.
// Forwards belong to the layers; `conv` computes a plain convolution through the backend and records, for the
// layers and the functional surface alike. The recorders record when any of input, weight and bias has a grad
// slot.
#pragma once

#include <cstdint>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

struct ConvParams {
  std::uint64_t stride = 1;
  std::uint64_t padding = 0;
  std::uint64_t dilation = 1;
};

// Output [N, C_out, out...] of input [N, C_in, in...] and weight [C_out, C_in, k...] (bias [C_out] or none),
// computed by the backend (its checks and messages), with a "conv{S}d" node when recording.
template <int S>
Var conv(const Var& input, const Var& weight, const Var* bias, const ConvParams& p);

// Attaches a "conv{S}d" node to an output the builder computed.
template <int S>
Var record_conv(const Var& input, const Var& weight, const Var* bias, TensorData output, const ConvParams& p);

// Attaches a "conv_transpose{S}d" node to a transposed-convolution output the builder computed (input
// [N, C_in, in...], weight [C_in, C_out, k...], output [N, C_out, out...]).
template <int S>
Var record_conv_transpose(const Var& input, const Var& weight, const Var* bias, TensorData output,
                          const ConvParams& p);

}  // namespace orlix_autograd
