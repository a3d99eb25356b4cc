// Two-lane members: the baseline every x86-64 processor runs.
#include "simd/detail/slice_kernels.hpp"
#include "simd/detail/slice_vec_sse2.hpp"

TAVREL_DEFINE_SLICE_MEMBERS(sse2, kSliceKernelsSse2, detail::VecSse2)
