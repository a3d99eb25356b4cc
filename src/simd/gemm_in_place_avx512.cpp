// AVX-512F member of the in-place tiles (small products straight on A and B).
// GCC 12's 512-bit intrinsics start some results from an "undefined" register, which its flow analysis
// reports as (maybe-)uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "simd/detail/gemm_in_place_tiles.hpp"
#include "simd/detail/gemm_lanes_avx512.hpp"

namespace tavrel::detail {

void gemm_row_update_small_avx512(const GemmRowUpdateArgs& g) { row_update_small<Avx512Lanes>(g); }

}  // namespace tavrel::detail
