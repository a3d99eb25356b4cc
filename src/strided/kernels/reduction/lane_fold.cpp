#include "strided/kernels/reduction/detail/lane_fold_impl.hpp"

namespace zuna::detail {
void fold_lanes_base(LaneFold op, const double* in, std::int64_t stride, std::uint64_t n, std::uint64_t width,
                     double* acc) {
  fold_lanes_impl(op, in, stride, n, width, acc);
}
}  // namespace zuna::detail
