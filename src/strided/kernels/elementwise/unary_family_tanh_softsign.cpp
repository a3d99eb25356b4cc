// Unary kernel instances of the tanh and softsign, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(tanh)
ZUNA_INSTANTIATE_UNARY(tanh_backward)
ZUNA_INSTANTIATE_UNARY(softsign)
ZUNA_INSTANTIATE_UNARY(softsign_backward)
