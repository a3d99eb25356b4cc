// Four-lane members (AVX2 with FMA); this file is compiled with -mavx2 -mfma and only run when both exist.
#include "simd/detail/slice_kernels.hpp"
#include "simd/detail/slice_vec_avx2.hpp"

TAVREL_DEFINE_SLICE_MEMBERS(avx2, kSliceKernelsAvx2, detail::VecAvx2)
