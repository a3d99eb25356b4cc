// Unary kernel instances of the exponentials, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(exp)
ZUNA_INSTANTIATE_UNARY(exp2)
ZUNA_INSTANTIATE_UNARY(expm1)
