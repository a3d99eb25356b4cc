// Binary map kernels of sub, ranks 1 to 6, and its contiguous parallel slice driver.
#include "strided/kernels/elementwise/detail/instantiate_binary.hpp"

ZUNA_INSTANTIATE_BINARY(sub)
