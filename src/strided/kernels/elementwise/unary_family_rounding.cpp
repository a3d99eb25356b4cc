// Unary kernel instances of the rounding operations, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(floor)
ZUNA_INSTANTIATE_UNARY(ceil)
ZUNA_INSTANTIATE_UNARY(round)
ZUNA_INSTANTIATE_UNARY(trunc)
