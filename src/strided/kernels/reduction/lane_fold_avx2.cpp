#include "strided/kernels/reduction/detail/lane_fold_impl.hpp"

namespace zuna::detail {
const LaneFoldKernels kLaneFoldAvx2 = {&fold_lanes_impl};
}  // namespace zuna::detail
