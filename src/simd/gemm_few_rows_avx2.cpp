// AVX2+FMA members of the few-row products.
#include "simd/detail/gemm_few_rows.hpp"
#include "simd/detail/gemm_lanes_avx2.hpp"
#include "simd/detail/gemm_members.hpp"

namespace tavrel::detail {

void gemm_row_update_few_rows_avx2(const GemmRowUpdateArgs& g, std::uint64_t i0) { row_update_few_rows_from<Avx2Lanes>(g, i0); }

void gemm_row_update_one_row_avx2(const GemmRowUpdateArgs& g) { row_update_few_rows<Avx2Lanes, 1>(g); }

}  // namespace tavrel::detail
