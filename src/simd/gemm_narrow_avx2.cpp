// AVX2+FMA member of the narrow products.
#include "simd/detail/gemm_lanes_avx2.hpp"
#include "simd/detail/gemm_members.hpp"
#include "simd/detail/gemm_narrow.hpp"

namespace tavrel::detail {

void gemm_row_update_narrow_avx2(const GemmRowUpdateArgs& g) { row_update_narrow<Avx2Lanes>(g); }

}  // namespace tavrel::detail
