// The gradient loop nest of the transposed-convolution node, one template over the spatial rank S.
#pragma once

#include "autograd/ops/nn/conv.hpp"

namespace orlix_autograd::detail {

struct ConvTransposeGrads {
  bool want_input = false;
  bool want_weight = false;
  bool want_bias = false;
  TensorData input;   // [N, C_in, in...] when wanted
  TensorData weight;  // [C_in, C_out, k...] when wanted
  TensorData bias;    // [C_out] when wanted
};

// Fills the wanted gradients of a transposed convolution with output gradient `grad` [N, C_out, out...], input
// [N, C_in, in...] and weight [C_in, C_out, k...]. The three tensors are read through dense forms, so any layout
// is accepted; ranks other than S + 2 and extents that do not agree fail before anything is computed.
template <int S>
void conv_transpose_backward(const TensorData& grad, const TensorData& input, const TensorData& weight,
                             const ConvParams& p, ConvTransposeGrads& out);

}  // namespace orlix_autograd::detail
