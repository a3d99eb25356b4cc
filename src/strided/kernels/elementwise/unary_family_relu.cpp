// Unary kernel instances of the ReLU family, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(relu)
ZUNA_INSTANTIATE_UNARY(step)
ZUNA_INSTANTIATE_UNARY(leaky_relu)
ZUNA_INSTANTIATE_UNARY(leaky_relu_backward)
