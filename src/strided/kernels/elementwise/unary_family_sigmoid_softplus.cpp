// Unary kernel instances of the sigmoid and softplus, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(sigmoid)
ZUNA_INSTANTIATE_UNARY(sigmoid_backward)
ZUNA_INSTANTIATE_UNARY(softplus)
