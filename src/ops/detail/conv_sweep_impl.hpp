// The one body of the multiply-add sweep members (detail/conv_common.hpp), included by each member's file and
// compiled there for its instruction set. Internal linkage, so that no copy built for a wider set can stand in
// for another.
#pragma once

#include <cstdint>

namespace orlix_ops::nn_detail {
namespace {

template <bool kUnitSteps>
inline void sweep_body(double* acc, std::uint64_t acc_step, const double* src, std::uint64_t src_step,
                       std::uint64_t n, double w) {
  if constexpr (kUnitSteps) {
    for (std::uint64_t i = 0; i < n; ++i) acc[i] = acc[i] + src[i] * w;
  } else {
    for (std::uint64_t i = 0; i < n; ++i) acc[i * acc_step] = acc[i * acc_step] + src[i * src_step] * w;
  }
}

void sweep_member(double* acc, std::uint64_t acc_step, const double* src, std::uint64_t src_step, std::uint64_t n,
                  double w) {
  if (acc_step == 1 && src_step == 1)
    sweep_body<true>(acc, 1, src, 1, n, w);
  else
    sweep_body<false>(acc, acc_step, src, src_step, n, w);
}

}  // namespace
}  // namespace orlix_ops::nn_detail
