// Direct convolution of channels-first tensors in one, two and three spatial dimensions, and its gradients.
//
// Shapes (one stride, one padding and one dilation shared by every spatial axis, no groups):
//   input [N, C_in, spatial...]   weight [C_out, C_in, kernel...]   bias [C_out]   output [N, C_out, out...]
// with out = floor((in + 2 * padding - dilation * (k - 1) - 1) / stride) + 1 per axis. An output element sums
// input * weight over the input channels and the kernel taps whose input position
// o * stride - padding + j * dilation lies inside the input (padding reads as zero), then adds the bias.
//
// Forward strategies:
//   - row path (dilation 1, padding 0, input/weight/output dense row-major with any offset): one call computes a
//     whole output row (all positions of the last axis). conv1d/conv3d: per-channel dot products of contiguous
//     window rows, summed in channel order, bias last. conv2d: the row starts at the bias (or 0) and every weight
//     tap adds one multiply-add sweep over the row, vectorised for stride 1. Rows are spread over threads by the
//     scoped partition driver when there are at least 4 rows per hardware thread.
//   - element path (everything else, any strides): every output element sums its terms in (ci, taps) order,
//     skipping taps in the padding, bias last. A work item is one output row, so that the last axis runs as one
//     multiply-add sweep per (ci, tap) (a product and a sum rounded per element, the same bits on every
//     instruction set); from 4,096 output elements on the rows are spread over the task runtime.
// The two paths give the same mathematical result with different summation orders.
//
// Backward: up to three passes, each a gather over its destination (no scatter): the input gradient (one work
// item per input row, every element summing over co and taps in order), the weight gradient (a dot-product kernel for stride 1, no padding, no dilation and dense operands,
// else a general one) and the bias gradient. Each item adds its finished sum into its destination element once,
// so zero-filled destinations end up holding exactly the gradient.
//
// Checks: ranks, the weight's channel axis against C_in, the bias length against C_out, the output (or output
// gradient) shape against the formula, the destination shapes, stride and dilation of at least 1, and every
// layout against its storage. Failures are invariant failures with the operation's name.
#pragma once

#include <cstdint>

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

using orlix::TensorData;

// Fill `output` (a caller-made tensor of the output shape; any layout, made private before writing).
void conv1d(const TensorData& input, const TensorData& weight, const TensorData* bias, std::uint64_t stride,
            std::uint64_t padding, std::uint64_t dilation, TensorData& output);
void conv2d(const TensorData& input, const TensorData& weight, const TensorData* bias, std::uint64_t stride,
            std::uint64_t padding, std::uint64_t dilation, TensorData& output);
void conv3d(const TensorData& input, const TensorData& weight, const TensorData* bias, std::uint64_t stride,
            std::uint64_t padding, std::uint64_t dilation, TensorData& output);

// The output shape [N, C_out, out...] of a convolution of these operands (the forward's checks of the input,
// the weight and the geometry, with its messages).
orlix::ShapeVec conv1d_output_shape(const TensorData& input, const TensorData& weight, std::uint64_t stride,
                                    std::uint64_t padding, std::uint64_t dilation);
orlix::ShapeVec conv2d_output_shape(const TensorData& input, const TensorData& weight, std::uint64_t stride,
                                    std::uint64_t padding, std::uint64_t dilation);
orlix::ShapeVec conv3d_output_shape(const TensorData& input, const TensorData& weight, std::uint64_t stride,
                                    std::uint64_t padding, std::uint64_t dilation);

// Add the gradients into the destinations that are given (shapes of input, weight and [C_out]).
void conv1d_backward(const TensorData& grad_output, const TensorData& input, const TensorData& weight,
                     std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData* grad_input,
                     TensorData* grad_weight, TensorData* grad_bias);
void conv2d_backward(const TensorData& grad_output, const TensorData& input, const TensorData& weight,
                     std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData* grad_input,
                     TensorData* grad_weight, TensorData* grad_bias);
void conv3d_backward(const TensorData& grad_output, const TensorData& input, const TensorData& weight,
                     std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData* grad_input,
                     TensorData* grad_weight, TensorData* grad_bias);

// ---- the strategy choices, exposed so that callers and tests can see which path a call takes -------------

enum class ConvForwardPath : std::uint8_t { Rows, Elements };
enum class ConvWeightGradPath : std::uint8_t { Dense, General };

// Path of a forward call with these (already valid) operands.
ConvForwardPath conv_forward_path(const TensorData& input, const TensorData& weight, const TensorData& output,
                                  std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation);
// Path of the weight-gradient pass.
ConvWeightGradPath conv_weight_grad_path(const TensorData& grad_output, const TensorData& input,
                                         const TensorData& grad_weight, std::uint64_t stride,
                                         std::uint64_t padding, std::uint64_t dilation);

// How the row path spreads `rows` rows: serially (rows_per_part 0), or in parts of `rows_per_part` whole rows
// through the partition driver. The driver is used from 2 rows, 2 hardware threads and 4 rows per hardware
// thread on. conv2d (dims 2) always makes parts of ceil(rows / hardware threads) rows. conv1d and conv3d make
// one-row parts when the executor's partition hook is installed; before that the driver runs every part but
// the last on a thread of its own, so they also take ceil(rows / hardware threads) rows per part and never
// start more threads than there are hardware threads.
struct ConvRowSchedule {
  std::uint64_t rows_per_part = 0;
  bool partitioned() const noexcept { return rows_per_part != 0; }
};
ConvRowSchedule conv_row_schedule(int dims, std::uint64_t rows, std::uint64_t hardware_threads, bool hook_installed);

}  // namespace orlix_ops
