// The forwards of the pooling layers: the windowed AvgPool1d/2d/3d and MaxPool1d/2d/3d (one template over the
// spatial rank S and the family), the global means and maxima, and the adaptive average and max pooling.
//
// Windowed pooling, input [N, C, spatial...]. The layer checks stride and dilation with the interpreter lock
// held (`check_pool_window`: "stride and dilation must be >= 1"); the forward then refuses, in order:
//   an input of fewer than S + 2 axes   "index out of bounds: the len is <rank> but the index is <rank>"
//   a padded extent of 2^63 or more    the addressable-range failure of nn/window.hpp
//   an axis the window does not fit    "AvgPool1d: kernel (3) with dilation (1) and padding (0) does not fit input
//                                       length 2; output would be 0", "... does not fit input spatial dims [4x2];
//                                       output would be [1x0]", "... does not fit input spatial dims [2x2x2]"
//   more than S + 2 axes               "MaxPool2d: input must have 4 axes [N, C, H, W], got shape [...]"
// and records "avg_pool{S}d" / "max_pool{S}d".
//
// Global pooling: the rank must be exactly S + 2 (the equality failure with the layer's message, e.g.
// "GlobalAvgPool2d expects [N,C,H,W]", the rank against S + 2); then one recorded mean_axis / max_axis per
// spatial axis, axis 2 first.
//
// Adaptive pooling to O cells along an axis of extent L: cell j pools positions [floor(j·L/O), ceil((j+1)·L/O)),
// computed exactly. The average is a product with the constant [L, O] averaging matrix (1/len_j inside the bin,
// 0 elsewhere); the maximum is the one-axis maximum of the input broadcast to [R, O, L] with every position
// outside its cell's bin filled with −inf. Two-axis pooling is the width pass, then the height pass; (1, 1) is
// the global reduction. A too small rank fails at the first missing axis; sizes whose matrices or masks do not
// fit fail with "capacity overflow" or the allocation failure.
#pragma once

#include <cstdint>
#include <string_view>

#include "autograd/var.hpp"
#include "ops/pool.hpp"

namespace orlix_nn {

using orlix_ops::PoolParams;

void check_pool_window(const PoolParams& p);

template <int S, bool Max>
orlix::Var pool_forward(std::string_view layer, const PoolParams& p, const orlix::Var& input);

template <int S, bool Max>
orlix::Var global_pool_forward(std::string_view message, const orlix::Var& input);

orlix::Var adaptive_avg_pool1d(std::uint64_t output_size, const orlix::Var& input);
orlix::Var adaptive_avg_pool2d(std::uint64_t out_h, std::uint64_t out_w, const orlix::Var& input);
orlix::Var adaptive_max_pool1d(std::uint64_t output_size, const orlix::Var& input);
orlix::Var adaptive_max_pool2d(std::uint64_t out_h, std::uint64_t out_w, const orlix::Var& input);

}  // namespace orlix_nn
