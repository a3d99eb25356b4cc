// Unary kernel instances of the clamp and threshold, ranks 1 to 6.
#include "strided/kernels/elementwise/detail/instantiate.hpp"

ZUNA_INSTANTIATE_UNARY(hardtanh)
ZUNA_INSTANTIATE_UNARY(hardtanh_backward)
ZUNA_INSTANTIATE_UNARY(threshold)
ZUNA_INSTANTIATE_UNARY(threshold_backward)
