// Body of the lane folds, compiled once per instruction set (internal linkage).
#pragma once

#include <cstring>

#include "strided/kernels/reduction/detail/lane_fold.hpp"

namespace zuna::detail {
namespace {

template <LaneFold Op>
inline double fold_step(double r, double x) {
  if constexpr (Op == LaneFold::Sum) return r + x;
  else if constexpr (Op == LaneFold::Max) return x > r ? x : r;
  else return x < r ? x : r;
}

// Rows are taken four per pass: each lane's accumulator stays in a register while it takes the four rows in
// order and is stored once, so a pass reads four row segments side by side (more of the input in flight) and
// the accumulators cost a quarter of the first-level traffic. The order of every lane is unchanged.
template <LaneFold Op>
inline void fold_rows(const double* __restrict in, std::int64_t stride, std::uint64_t n, std::uint64_t width,
                      double* __restrict acc) {
  std::memcpy(acc, in, width * sizeof(double));
  std::uint64_t k = 1;
  for (; k + 4 <= n; k += 4) {
    const double* r0 = in + static_cast<std::int64_t>(k) * stride;
    const double* r1 = r0 + stride;
    const double* r2 = r1 + stride;
    const double* r3 = r2 + stride;
    for (std::uint64_t t = 0; t < width; ++t) {
      double a = acc[t];
      a = fold_step<Op>(a, r0[t]);
      a = fold_step<Op>(a, r1[t]);
      a = fold_step<Op>(a, r2[t]);
      a = fold_step<Op>(a, r3[t]);
      acc[t] = a;
    }
  }
  for (; k < n; ++k) {
    const double* row = in + static_cast<std::int64_t>(k) * stride;
    for (std::uint64_t t = 0; t < width; ++t) acc[t] = fold_step<Op>(acc[t], row[t]);
  }
}

inline void fold_lanes_impl(LaneFold op, const double* in, std::int64_t stride, std::uint64_t n, std::uint64_t width,
                            double* acc) {
  switch (op) {
    case LaneFold::Sum: fold_rows<LaneFold::Sum>(in, stride, n, width, acc); break;
    case LaneFold::Max: fold_rows<LaneFold::Max>(in, stride, n, width, acc); break;
    case LaneFold::Min: fold_rows<LaneFold::Min>(in, stride, n, width, acc); break;
  }
}

}  // namespace
}  // namespace zuna::detail
