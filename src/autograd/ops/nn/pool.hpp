// The pooling nodes: "avg_pool1d/2d/3d" (`AvgPoolNode`, saving the input's shape) and "max_pool1d/2d/3d"
// (`MaxPoolNode`, saving the input itself, from which the backward recomputes every window's maximum).
//
// One kernel size, stride, padding and dilation serve every spatial axis. The one-axis backwards scatter each
// output gradient on the calling thread (average: divided over the window's in-bounds taps; max: to the first
// maximum in scan order, a NaN scanned first keeping the gradient); the two- and three-axis backwards are the
// backend's gathers over input elements (a NaN maximum passes nothing there). Every backward builds the whole
// input gradient before adding it into the slot.
#pragma once

#include "autograd/ops/graph_names.hpp"
#include "ops/pool.hpp"

namespace orlix_autograd {

using orlix_ops::PoolParams;

// The pooled output of input [N, C, spatial...] (S = 1, 2, 3), computed by the backend (its checks and
// messages), with the node when recording.
template <int S>
Var avg_pool(const Var& input, const PoolParams& p);
template <int S>
Var max_pool(const Var& input, const PoolParams& p);

}  // namespace orlix_autograd
