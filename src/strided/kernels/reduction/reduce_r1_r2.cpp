// Axis-reduction instances of ranks 1 and 2.
#include "strided/kernels/reduction/detail/axis_reduce_impl.hpp"

namespace zuna {
ZUNA_REDUCE_INSTANCES(1)
ZUNA_REDUCE_INSTANCES(2)
}  // namespace zuna
