// Folds `width` neighbouring lanes at once: acc[t] starts as in[t] and takes in[k*stride + t] for k = 1..n-1 in
// order, each lane with its own sequential fold (sum: r + x; max: x when x > r; min: x when x < r). The lanes
// never mix, so the instruction set used changes no bit; wider members only go faster.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"

namespace zuna::detail {

enum class LaneFold : std::uint8_t { Sum, Max, Min };

// One row per instruction set, each the same loop compiled for its set.
struct LaneFoldKernels {
  void (*fold)(LaneFold op, const double* in, std::int64_t stride, std::uint64_t n, std::uint64_t width,
               double* acc);
};
extern const LaneFoldKernels kLaneFoldBaseline;  // lane_fold.cpp
extern const LaneFoldKernels kLaneFoldAvx2;      // lane_fold_avx2.cpp
extern const LaneFoldKernels kLaneFoldAvx512;    // lane_fold_avx512.cpp
inline constexpr tavrel::IsaTable<LaneFoldKernels> kLaneFold{kLaneFoldBaseline, kLaneFoldAvx2, kLaneFoldAvx512};

// Lanes handled per call: the accumulators stay in the first-level cache while rows stream past.
inline constexpr std::uint64_t kLaneBlock = 512;

}  // namespace zuna::detail
