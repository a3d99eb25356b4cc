// Axis-reduction instances of ranks 5 and 6.
#include "strided/kernels/reduction/detail/axis_reduce_impl.hpp"

namespace zuna {
ZUNA_REDUCE_INSTANCES(5)
ZUNA_REDUCE_INSTANCES(6)
}  // namespace zuna
