// AVX2+FMA member of the in-place tiles (small products straight on A and B).
#include "simd/detail/gemm_in_place_tiles.hpp"
#include "simd/detail/gemm_lanes_avx2.hpp"

namespace tavrel::detail {

void gemm_row_update_small_avx2(const GemmRowUpdateArgs& g) { row_update_small<Avx2Lanes>(g); }

}  // namespace tavrel::detail
