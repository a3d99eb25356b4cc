// Unary kernel instances of the inverse trigonometric functions, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(asin)
ZUNA_INSTANTIATE_UNARY(acos)
ZUNA_INSTANTIATE_UNARY(atan)
