// Structure kernels: pad, split, stack and concatenate. Each reads its strided inputs in logical row-major
// order and returns freshly allocated row-major buffers of exactly the output's element count; the calling
// operation computes the output shape and wraps the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/layout.hpp"
#include "strided/array.hpp"
#include "strided/layout.hpp"

namespace zuna {

using PadPair = std::pair<std::uint64_t, std::uint64_t>;  // (before, after)

// Constant-value pad of a rank-1..6 input: out[d] = shape[d] + before[d] + after[d].
Result<Buffer<double>> pad(const orlix::Layout& layout, std::span<const double> storage,
                           std::span<const PadPair> pads, double value);

// Consecutive pieces of `sizes` along `axis`, each copied out in row-major order of its shape.
Result<std::vector<Buffer<double>>> split(const orlix::Layout& layout, std::span<const double> storage,
                                          std::uint64_t axis, std::span<const std::uint64_t> sizes);

// n inputs of one shape (rank 0..5) joined along a new axis at position `axis` (0..rank).
Result<Buffer<double>> stack(std::span<const orlix::Layout* const> layouts,
                             std::span<const std::span<const double>> inputs, std::uint64_t axis);

// n inputs of one rank (1..6) joined along the existing axis `axis`.
Result<Buffer<double>> concat(std::span<const orlix::Layout* const> layouts,
                              std::span<const std::span<const double>> inputs, std::uint64_t axis);

}  // namespace zuna
