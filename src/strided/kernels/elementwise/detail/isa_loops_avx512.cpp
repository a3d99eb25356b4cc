// The AVX-512 members of the unit-stride element loops (this file is compiled with the AVX-512 F/DQ/VL flags).
#define ZUNA_EW_ISA avx512
#define ZUNA_EW_ISA_ROW kEwLoopsAvx512
#define ZUNA_EW_ERF_LANES 1
#include "strided/kernels/elementwise/detail/port_erf_lanes.hpp"
#include "strided/kernels/elementwise/detail/isa_loops_body.hpp"
