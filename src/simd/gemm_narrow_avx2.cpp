// The AVX2+FMA member of the narrow row-update product (apart from gemm_avx2.cpp, whose instances it would double).
#include "simd/detail/gemm_impl.hpp"
#include "simd/detail/gemm_lanes_avx2.hpp"

namespace tavrel::detail {

void gemm_row_update_narrow_avx2(const GemmRowUpdateArgs& g) { row_update_narrow<Avx2Lanes>(g); }

}  // namespace tavrel::detail
