// The AVX2 members of the unit-stride element loops (this file is compiled with -mavx2 -mfma; the build's
// -ffp-contract=off keeps every multiply and add separate).
#define ZUNA_EW_ISA avx2
#define ZUNA_EW_ISA_ROW kEwLoopsAvx2
#include "strided/kernels/elementwise/detail/isa_loops_body.hpp"
