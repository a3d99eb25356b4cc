// Body of the lane folds, compiled once per instruction set (internal linkage).
#pragma once

#include <cstring>

#include "strided/kernels/reduction/detail/lane_fold.hpp"

namespace zuna::detail {
namespace {

template <LaneFold Op>
inline void fold_rows(const double* __restrict in, std::int64_t stride, std::uint64_t n, std::uint64_t width,
                      double* __restrict acc) {
  std::memcpy(acc, in, width * sizeof(double));
  for (std::uint64_t k = 1; k < n; ++k) {
    const double* row = in + static_cast<std::int64_t>(k) * stride;
    for (std::uint64_t t = 0; t < width; ++t) {
      const double x = row[t];
      if constexpr (Op == LaneFold::Sum) {
        acc[t] = acc[t] + x;
      } else if constexpr (Op == LaneFold::Max) {
        acc[t] = x > acc[t] ? x : acc[t];
      } else {
        acc[t] = x < acc[t] ? x : acc[t];
      }
    }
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
