// Unary kernel instances of the logarithms, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(log)
ZUNA_INSTANTIATE_UNARY(log2)
ZUNA_INSTANTIATE_UNARY(log10)
ZUNA_INSTANTIATE_UNARY(log1p)
