// Prefix and suffix sums along one axis of a rank-1..6 strided array into a separate output of the same shape.
//
// Every lane starts from +0.0 and adds its elements strictly in traversal order (ascending positions for the
// prefix sum, descending for the suffix sum), one rounded addition per element, storing each partial sum.
// Neighbouring lanes may be walked together; each keeps its own sequential sum, so no bit changes.
#pragma once

#include <cstdint>
#include <span>

#include "core/layout.hpp"
#include "strided/layout.hpp"

namespace zuna {

// direction 0: prefix sum; any other value: suffix sum. The instance's rank N is the rank of both layouts.
template <std::size_t N>
Result<void> scan_sum(const orlix::Layout& in_layout, std::span<const double> in, std::uint64_t axis,
                      std::uint8_t direction, const orlix::Layout& out_layout, std::span<double> out);

// The instance for the input layout's rank; other ranks give "orlix-zuna dispatch supports rank 1..=6, got {}".
Result<void> scan_sum_any(const orlix::Layout& in_layout, std::span<const double> in, std::uint64_t axis,
                          std::uint8_t direction, const orlix::Layout& out_layout, std::span<double> out);

}  // namespace zuna
