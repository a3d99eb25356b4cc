// Unary kernel instances of the hard sigmoid and hard swish, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(hardsigmoid)
ZUNA_INSTANTIATE_UNARY(hardsigmoid_backward)
ZUNA_INSTANTIATE_UNARY(hardswish)
ZUNA_INSTANTIATE_UNARY(hardswish_backward)
