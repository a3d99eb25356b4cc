// Unary kernel instances of the GELU activations and derivatives, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(gelu)
ZUNA_INSTANTIATE_UNARY(gelu_backward)
ZUNA_INSTANTIATE_UNARY(gelu_tanh)
ZUNA_INSTANTIATE_UNARY(gelu_tanh_backward)
