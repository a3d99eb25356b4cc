// Unary kernel instances of the SiLU and Mish, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(silu)
ZUNA_INSTANTIATE_UNARY(silu_backward)
ZUNA_INSTANTIATE_UNARY(mish)
ZUNA_INSTANTIATE_UNARY(mish_backward)
