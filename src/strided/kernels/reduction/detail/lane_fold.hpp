// Folds `width` neighbouring lanes at once: acc[t] starts as in[t] and takes in[k*stride + t] for k = 1..n-1 in
// order, each lane with its own sequential fold (sum: r + x; max: x when x > r; min: x when x < r). The lanes
// never mix, so the instruction set used changes no bit; wider members only go faster.
#pragma once

#include <cstdint>

namespace zuna::detail {

enum class LaneFold : std::uint8_t { Sum, Max, Min };

void fold_lanes_base(LaneFold op, const double* in, std::int64_t stride, std::uint64_t n, std::uint64_t width,
                     double* acc);
void fold_lanes_avx2(LaneFold op, const double* in, std::int64_t stride, std::uint64_t n, std::uint64_t width,
                     double* acc);
void fold_lanes_avx512(LaneFold op, const double* in, std::int64_t stride, std::uint64_t n, std::uint64_t width,
                       double* acc);

// Lanes handled per call: the accumulators stay in the first-level cache while rows stream past.
inline constexpr std::uint64_t kLaneBlock = 512;

}  // namespace zuna::detail
