// Gradient averaging across the ranks of an in-process cluster, for data-parallel replicas that must apply the
// same optimiser step.
#pragma once

#include <span>

#include "autograd/var.hpp"
#include "dist/local.hpp"

namespace orlix::dist {

// For each parameter in order that has a grad slot: all-reduces its gradient over the cluster (sum, rank order)
// and multiplies it by the rounded reciprocal 1.0 / world_size, writing the result into the parameter's grad
// cell (a buffer shared with earlier reads is copied first). Parameters without a grad slot take part in no
// rendezvous. With fewer than two ranks nothing changes.
void synchronize_gradients(const LocalCommunicator& comm, std::span<const Var> params);

}  // namespace orlix::dist
