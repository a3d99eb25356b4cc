// Max and average pooling of channels-first tensors in one to three spatial axes, and the gradients of the two-
// and three-axis forms.
//
// One kernel size, stride, padding and dilation apply to every spatial axis. Along an axis of extent E, output
// position o and tap j read input position q = o * stride - padding + j * dilation; taps outside [0, E) lie in
// the padding and count for nothing (neither value nor divisor). Taps are visited in scan order, the last axis
// fastest.
//   max:     the first in-bounds value, replaced by each later value that is strictly greater (a NaN never
//            replaces; a NaN at the first tap stays); 0.0 when no tap is in bounds. Ties keep the earliest tap.
//   average: the sum of the in-bounds values divided by their count; 0.0 when there are none.
// The gradients are gathers over input positions: each input-gradient element adds the output gradients of
// every window that holds it (max: only of windows whose recomputed maximum sits at this very position;
// average: each divided by that window's in-bounds count), so no two work items write one element.
//
// Inputs may be any strided views (read through their layouts, never copied). Each output element or
// input-gradient element is one work item; from 4,096 items on they are spread over the task runtime.
#pragma once

#include <cstdint>

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

using orlix::TensorData;

struct PoolParams {
  std::uint64_t kernel = 1;
  std::uint64_t stride = 1;
  std::uint64_t padding = 0;
  std::uint64_t dilation = 1;
};

// (E + 2 * padding - (dilation * (kernel - 1) + 1)) / stride + 1 when the window fits the padded extent, else
// 0; unsigned arithmetic, so kernel 0 with dilation 1 is a window of width 0. `stride` must be at least 1.
std::uint64_t pool_output_extent(std::uint64_t extent, const PoolParams& p);

// New dense outputs [N, C, out...]. Failures: wrong rank, stride or dilation 0, an output extent of 0, a layout
// that does not fit its storage.
TensorData max_pool1d(const TensorData& input, const PoolParams& p);
TensorData avg_pool1d(const TensorData& input, const PoolParams& p);
TensorData max_pool2d(const TensorData& input, const PoolParams& p);
TensorData avg_pool2d(const TensorData& input, const PoolParams& p);
TensorData max_pool3d(const TensorData& input, const PoolParams& p);
TensorData avg_pool3d(const TensorData& input, const PoolParams& p);

// Add the input gradient into `grad_input` (shape of the input, any layout, made private before writing). The
// output extents are the spatial axes of `grad_output`, whose batch and channel extents must match.
void max_pool2d_backward(const TensorData& input, const TensorData& grad_output, const PoolParams& p,
                         TensorData& grad_input);
void avg_pool2d_backward(const TensorData& grad_output, const PoolParams& p, TensorData& grad_input);
void max_pool3d_backward(const TensorData& input, const TensorData& grad_output, const PoolParams& p,
                         TensorData& grad_input);
void avg_pool3d_backward(const TensorData& grad_output, const PoolParams& p, TensorData& grad_input);

// The input gradient as a new dense tensor of the input's shape: the functions above adding into zeros, with
// their checks, failures and bits. Every element is +0.0 or a sum formed from it, so adding 0.0 to it changes
// no bit. Windows that tile the input exactly are written whole, with no zeroing pass first.
TensorData max_pool2d_input_grad(const TensorData& input, const TensorData& grad_output, const PoolParams& p);
TensorData avg_pool2d_input_grad(const orlix::ShapeVec& input_shape, const TensorData& grad_output,
                                 const PoolParams& p);

}  // namespace orlix_ops
