// Unfold (sliding windows into columns) and its adjoint fold, in one and two spatial axes.
//
// Column layout: unfold1d of [N, C, L] is [N, C * k, L_out] with row r = c * k + j (tap j of channel c) and
// column l the window at output position l. unfold2d of [N, C, H, W] is [N, C * kh * kw, H_out * W_out] with
// row r = (c * kh + i) * kw + j and column l = oh * W_out + ow. A window's tap reads input position
// o * stride - padding + j * dilation per axis; positions in the padding read 0.0.
//
// Fold sums the columns back into window positions (positions shared by overlapping windows receive the sum
// of their contributions, positions in the padding are dropped), so <unfold(x), y> = <x, fold(y)>. fold2d
// takes its block grid from the column count: B_w windows per row from the output width, B_h = L / B_w rows.
//
// Inputs are read through their own layouts (views need no copy); results are new dense tensors. Unfold runs
// one work item per output element (parallel from 4,096 on); fold accumulates on the calling thread, because
// overlapping windows add into the same elements.
#pragma once

#include <cstdint>

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

using orlix::TensorData;

// [N, C, L] -> [N, C * kernel, L_out]. Failures: rank, stride 0, dilation 0, a window larger than the padded
// input, a layout that does not fit its storage.
TensorData unfold1d(const TensorData& input, std::uint64_t kernel, std::uint64_t stride, std::uint64_t padding,
                    std::uint64_t dilation);
// [N, C, H, W] -> [N, C * kh * kw, H_out * W_out]; height parameters for rows, width parameters for columns.
TensorData unfold2d(const TensorData& input, std::uint64_t kh, std::uint64_t kw, std::uint64_t sh, std::uint64_t sw,
                    std::uint64_t ph, std::uint64_t pw, std::uint64_t dh, std::uint64_t dw);

// [N, R, L] -> [N, R / kernel, output_len]; rows beyond C * kernel are ignored. Kernel 0: "attempt to divide
// by zero".
TensorData fold1d(const TensorData& columns, std::uint64_t output_len, std::uint64_t kernel, std::uint64_t stride,
                  std::uint64_t padding, std::uint64_t dilation);
// [N, R, L] -> [N, R / (kh * kw), out_h, out_w]; reads the first B_h * B_c columns. kh * kw = 0, sw = 0, and a
// column count that makes no block row or no block column: "attempt to divide by zero".
TensorData fold2d(const TensorData& columns, std::uint64_t out_h, std::uint64_t out_w, std::uint64_t kh,
                  std::uint64_t kw, std::uint64_t sh, std::uint64_t sw, std::uint64_t ph, std::uint64_t pw,
                  std::uint64_t dh, std::uint64_t dw);

}  // namespace orlix_ops
