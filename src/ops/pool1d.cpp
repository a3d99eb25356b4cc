// One spatial axis: the forward kernels with S = 1, and the output-extent rule shared by every dimension.
#include "ops/detail/pool_impl.hpp"

namespace orlix_ops {

std::uint64_t pool_output_extent(std::uint64_t extent, const PoolParams& p) {
  // Unsigned arithmetic on purpose: kernel 0 with dilation 1 makes a window of width 0 (every output 0.0).
  const std::uint64_t window = p.dilation * (p.kernel - 1) + 1;
  const std::uint64_t padded = extent + 2 * p.padding;
  if (padded < window) return 0;
  return (padded - window) / p.stride + 1;
}

TensorData max_pool1d(const TensorData& input, const PoolParams& p) {
  return nn_detail::pool_forward<1, true>("max_pool1d", input, p);
}
TensorData avg_pool1d(const TensorData& input, const PoolParams& p) {
  return nn_detail::pool_forward<1, false>("avg_pool1d", input, p);
}

}  // namespace orlix_ops
