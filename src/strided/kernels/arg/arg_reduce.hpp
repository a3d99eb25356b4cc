// Arg-reductions: the position of the largest (argmax) or smallest (argmin) element of every lane along one
// axis, stored into an output of the kept-dimension shape (the axis extent set to 1). Each position goes into
// its 8-byte slot as the bit pattern of a signed 64-bit integer, not as a float value; callers read the slots
// back as integers. Ties keep the first position; a NaN is never chosen later and a leading NaN is kept.
#pragma once

#include <cstdint>
#include <span>

#include "core/layout.hpp"
#include "strided/array.hpp"
#include "strided/layout.hpp"

namespace zuna {

// selector 0: argmin; any other value: argmax.
template <std::size_t N>
Result<void> arg_reduce(const orlix::Layout& in_layout, std::span<const double> in, std::uint64_t axis,
                        const orlix::Layout& out_layout, std::span<double> out, std::uint8_t selector);

template <std::size_t N>
Result<void> store_arg_indices(const std::array<std::uint64_t, N>& in_shape, std::uint64_t axis,
                               const Buffer<std::uint64_t>& positions, const orlix::Layout& out_layout,
                               std::span<double> out);

Result<void> arg_reduce_any(const orlix::Layout& in_layout, std::span<const double> in, std::uint64_t axis,
                            const orlix::Layout& out_layout, std::span<double> out, std::uint8_t selector);

}  // namespace zuna
