// The forwards of the layers Unfold1d, Unfold2d, Fold1d and Fold2d: sliding windows into columns and back.
//
// Each layer checks its stride and dilation first with its own message, before the interpreter lock is
// released (`check_unfold1d` ... `check_fold2d`), then its geometry, then runs the backend's unfold or fold and
// records the node whose backward is the other operation. Checks after the stride and dilation, in order:
//   Unfold1d / Unfold2d: the input's first three (four) axes ("index out of bounds: the len is <rank> but the
//     index is <rank>"); a padded extent of 2^63 or more (the addressable-range failure of nn/window.hpp); a
//     window that does not fit the padded input
//       "Unfold1d: kernel (5) with dilation (1) and padding (0) does not fit input length 4"
//       "Unfold2d: kernel (3) with dilation (1) and padding (0) does not fit input spatial dims [4x2]"
//     a row count C·kernel (C·kh·kw) beyond 64 bits ("capacity overflow").
//   Fold1d / Fold2d: axes 0 and 1, then a kernel without taps ("attempt to divide by zero"), then axis 2; Fold2d
//     then refuses a width window that does not fit the padded output width
//       "Fold2d: kernel (3) with dilation (1) and padding (0) does not fit output width 2"
//     and fewer columns than windows per row ("attempt to divide by zero"); both refuse windows whose positions
//     leave the addressable range. Then, so that the fold writes exactly what an unfold of the same geometry reads
//     (and its backward, that unfold, gives a gradient of the input's shape), a window that does not fit the padded
//     output, rows that are not channels × kernel taps, and a column count other than the window positions:
//       "Fold1d: kernel (3) with dilation (1) and padding (0) does not fit output length 2"
//       "Fold2d: kernel (3) with dilation (1) and padding (0) does not fit output height 2"
//       "Fold1d: input rows (4) are not a multiple of the kernel size (3)"        (Fold2d: "... (2x2)")
//       "Fold1d: input columns (2) differ from the window positions (3) of output length 5"
//       "Fold2d: input columns (5) differ from the window positions ([2x3]) of output spatial dims [3x4]"
// Inputs of more axes than a layer reads are refused by the backend ("unfold1d: input must have 3 axes, got 4").
#pragma once

#include <cstdint>

#include "autograd/ops/nn/fold.hpp"

namespace orlix_nn {

using orlix_autograd::Window1d;
using orlix_autograd::Window2d;

// "stride and dilation must be >= 1" (Unfold1d, Fold1d, Fold2d), "strides and dilations must be >= 1" (Unfold2d).
void check_unfold1d(const Window1d& w);
void check_unfold2d(const Window2d& w);
void check_fold1d(const Window1d& w);
void check_fold2d(const Window2d& w);

// [N, C, L] -> [N, C·k, L_out]; records "unfold1d".
orlix::Var unfold1d_forward(const Window1d& w, const orlix::Var& input);
// [N, C, H, W] -> [N, C·kh·kw, H_out·W_out]; records "unfold2d".
orlix::Var unfold2d_forward(const Window2d& w, const orlix::Var& input);
// [N, C·k, B] -> [N, C, output_size]; records "fold1d".
orlix::Var fold1d_forward(std::uint64_t output_size, const Window1d& w, const orlix::Var& input);
// [N, C·kh·kw, B] -> [N, C, output_h, output_w]; records "fold2d".
orlix::Var fold2d_forward(std::uint64_t output_h, std::uint64_t output_w, const Window2d& w, const orlix::Var& input);

}  // namespace orlix_nn
