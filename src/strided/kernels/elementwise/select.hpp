// The element-wise selection of `where`: out = on_true where the condition is neither zero nor NaN, on_false
// elsewhere, over three inputs and an output of one shape.
#pragma once

#include <cstdint>
#include <span>

#include "strided/kernels/elementwise/detail/walk.hpp"

namespace zuna {

// The selection over `shape` by the merged walk (detail/walk.hpp), on the calling thread. The layouts have been
// validated against their buffers and the shape holds at least one element. False, with nothing written, when
// the output's layout needs a row-major walk (it overlaps an input or itself).
bool select_walk(std::span<const std::uint64_t> shape, const ew::WalkOperand& cond, const ew::WalkOperand& on_true,
                 const ew::WalkOperand& on_false, double* out_data, const std::int64_t* out_strides,
                 std::uint64_t out_offset) noexcept;

}  // namespace zuna
