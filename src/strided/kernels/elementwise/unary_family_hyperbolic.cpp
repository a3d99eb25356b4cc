// Unary kernel instances of the hyperbolic functions and their inverses, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(sinh)
ZUNA_INSTANTIATE_UNARY(cosh)
ZUNA_INSTANTIATE_UNARY(atanh)
ZUNA_INSTANTIATE_UNARY(asinh)
ZUNA_INSTANTIATE_UNARY(acosh)
