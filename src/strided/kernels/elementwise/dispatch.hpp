// Entry points from tensor layouts into the element-wise kernels.
//
// `elementwise_unary`: the one way every element-wise unary operation of the system reaches a kernel. The rank
// is the output's (1..6); both layouts are converted to that rank (axes right-aligned: a lower-rank input gets
// leading axes of extent 1) and validated against their storage, the input first; then the kernel of the code's
// element operation at that rank runs, with the parameters for the twelve parameterised codes only.
// A failure before the kernel leaves the output untouched. Input and output may be the same storage under the
// same layout (square root in place).
//
// `elementwise_binary_r<D>` (D = 3..6): converts and validates lhs, rhs and output at rank D, then arithmetic
// codes broadcast both inputs to the output's shape and comparisons require equal shapes.
#pragma once

#include <cstddef>
#include <span>

#include "core/layout.hpp"
#include "strided/kernels/elementwise/binary_ops.hpp"
#include "strided/kernels/elementwise/unary_ops.hpp"
#include "strided/layout.hpp"

namespace zuna {

Result<void> elementwise_unary(UnaryOp op, UnaryScalarParam param, const orlix::Layout& input_layout,
                               std::span<const double> input_data, const orlix::Layout& output_layout,
                               std::span<double> output_data);

template <std::size_t D>
Result<void> elementwise_binary_r(BinaryOp op, const orlix::Layout& lhs_layout, std::span<const double> lhs_data,
                                  const orlix::Layout& rhs_layout, std::span<const double> rhs_data,
                                  const orlix::Layout& out_layout, std::span<double> out_data);

inline constexpr auto elementwise_binary_r3 = &elementwise_binary_r<3>;
inline constexpr auto elementwise_binary_r4 = &elementwise_binary_r<4>;
inline constexpr auto elementwise_binary_r5 = &elementwise_binary_r<5>;
inline constexpr auto elementwise_binary_r6 = &elementwise_binary_r<6>;

}  // namespace zuna
