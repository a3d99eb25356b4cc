// Unfold (sliding windows into columns) and fold (columns summed back) in one and two spatial axes, with the
// nodes "unfold1d", "unfold2d", "fold1d", "fold2d". The two operations are adjoint, so each node's backward is
// the other operation applied to the gradient with the node's saved geometry (an unfold node also keeps the
// input's spatial extents, the output size of the fold).
#pragma once

#include <cstdint>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

struct Window1d {
  std::uint64_t kernel = 1, stride = 1, padding = 0, dilation = 1;
};
// Height first, then width.
struct Window2d {
  std::uint64_t kh = 1, kw = 1, sh = 1, sw = 1, ph = 0, pw = 0, dh = 1, dw = 1;
};

// [N, C, L] -> [N, C·k, L_blocks] and [N, C, H, W] -> [N, C·kh·kw, H_blocks·W_blocks] (the backend's checks).
Var unfold1d(const Var& input, const Window1d& w);
Var unfold2d(const Var& input, const Window2d& w);
// [N, C·k, L_blocks] -> [N, C, output_size] and [N, C·kh·kw, L] -> [N, C, output_h, output_w].
Var fold1d(const Var& input, std::uint64_t output_size, const Window1d& w);
Var fold2d(const Var& input, std::uint64_t output_h, std::uint64_t output_w, const Window2d& w);

}  // namespace orlix_autograd
