// Unary kernel instances of the trigonometric functions, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(sin)
ZUNA_INSTANTIATE_UNARY(cos)
ZUNA_INSTANTIATE_UNARY(tan)
