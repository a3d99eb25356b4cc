// Unary kernel instances of the ELU and CELU, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(elu)
ZUNA_INSTANTIATE_UNARY(elu_backward)
ZUNA_INSTANTIATE_UNARY(celu)
ZUNA_INSTANTIATE_UNARY(celu_backward)
