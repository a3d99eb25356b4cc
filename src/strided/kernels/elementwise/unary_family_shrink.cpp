// Unary kernel instances of the shrink operations, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(hardshrink)
ZUNA_INSTANTIATE_UNARY(shrink_backward)
ZUNA_INSTANTIATE_UNARY(softshrink)
