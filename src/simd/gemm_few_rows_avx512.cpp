// AVX-512F members of the few-row products.
// GCC 12's 512-bit intrinsics start some results from an "undefined" register, which its flow analysis
// reports as (maybe-)uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "simd/detail/gemm_few_rows.hpp"
#include "simd/detail/gemm_lanes_avx512.hpp"
#include "simd/detail/gemm_members.hpp"

namespace tavrel::detail {

void gemm_row_update_few_rows_avx512(const GemmRowUpdateArgs& g, std::uint64_t i0) { row_update_few_rows_from<Avx512Lanes>(g, i0); }

void gemm_row_update_one_row_avx512(const GemmRowUpdateArgs& g) { row_update_few_rows<Avx512Lanes, 1>(g); }

}  // namespace tavrel::detail
