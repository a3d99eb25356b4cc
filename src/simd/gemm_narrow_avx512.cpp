// AVX-512F member of the narrow products.
// GCC 12's 512-bit intrinsics start some results from an "undefined" register, which its flow analysis
// reports as (maybe-)uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "simd/detail/gemm_lanes_avx512.hpp"
#include "simd/detail/gemm_members.hpp"
#include "simd/detail/gemm_narrow.hpp"

namespace tavrel::detail {

void gemm_row_update_narrow_avx512(const GemmRowUpdateArgs& g) { row_update_narrow<Avx512Lanes>(g); }

}  // namespace tavrel::detail
