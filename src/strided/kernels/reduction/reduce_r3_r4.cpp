// Axis-reduction instances of ranks 3 and 4.
#include "strided/kernels/reduction/detail/axis_reduce_impl.hpp"

namespace zuna {
ZUNA_REDUCE_INSTANCES(3)
ZUNA_REDUCE_INSTANCES(4)
}  // namespace zuna
