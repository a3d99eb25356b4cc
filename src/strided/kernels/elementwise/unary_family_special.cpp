// Unary kernel instances of the special functions, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(erf)
ZUNA_INSTANTIATE_UNARY(erfc)
ZUNA_INSTANTIATE_UNARY(lgamma)
