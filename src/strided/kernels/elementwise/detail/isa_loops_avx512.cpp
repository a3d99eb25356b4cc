// The AVX-512 members of the unit-stride element loops (this file is compiled with the AVX-512 F/DQ/VL flags).
// GCC 12's 512-bit shuffle intrinsics start their results from an "undefined" register, which its flow analysis
// reports as uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define ZUNA_EW_ISA avx512
#define ZUNA_EW_ISA_ROW kEwLoopsAvx512
#define ZUNA_EW_ERF_LANES 1
#include "strided/kernels/elementwise/detail/port_erf_lanes.hpp"
#include "strided/kernels/elementwise/detail/isa_loops_body.hpp"
