// Unary kernel instances of the basic arithmetic operations, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(neg)
ZUNA_INSTANTIATE_UNARY(abs)
ZUNA_INSTANTIATE_UNARY(sqrt)
ZUNA_INSTANTIATE_UNARY(recip)
ZUNA_INSTANTIATE_UNARY(sign)
