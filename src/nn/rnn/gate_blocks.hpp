// Gate blocks of a cell's pre-activations.
#pragma once

#include <cstdint>

#include "autograd/ops/shape/slice.hpp"
#include "nn/checks.hpp"

namespace orlix_nn {

// Rows 0..N of gate block `block` (columns block·H to (block + 1)·H) of a [N, G·H] value, N being v's own first
// extent; a value of another rank fails in the slice ("ranges.len() != ndim").
orlix::Var gate_block(const orlix::Var& v, std::uint64_t block, std::uint64_t hidden);

}  // namespace orlix_nn
