// Eight-lane members (AVX-512F); this file is compiled with the AVX-512 flags and only run when they exist.
// GCC 12's 512-bit intrinsics start some results from an "undefined" register, which its flow analysis
// reports as maybe-uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "simd/detail/slice_kernels.hpp"
#include "simd/detail/slice_vec_avx512.hpp"

TAVREL_DEFINE_SLICE_MEMBERS(avx512, kSliceKernelsAvx512, detail::VecAvx512)
