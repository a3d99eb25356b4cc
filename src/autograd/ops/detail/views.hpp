// Views used by the transposing forwards and backwards: no element is copied.
#pragma once

#include <cstdint>
#include <span>

#include "tensor/tensor_data.hpp"

namespace orlix_autograd::detail {

// The two axes of a rank-2 tensor swapped, sharing its storage. Another rank fails the equality check
// "transpose requires 2D tensor" (left the rank, right 2); a layout the permute refuses fails with
// "orlix-zuna permute validation failed: <error>".
orlix::TensorData transposed_2d_view(const orlix::TensorData& t);

// The axes of `t` reordered by `order` (one entry per axis), sharing its storage; a rejected order fails with
// "orlix-zuna permute validation failed: <error>".
orlix::TensorData permuted_view(const orlix::TensorData& t, std::span<const std::uint64_t> order);

}  // namespace orlix_autograd::detail
