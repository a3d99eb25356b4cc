// AVX2+FMA members of the dense tile, packed panel and rank-one families, and the set's row of the kernel table
// (its row-update members are compiled per family: gemm_members.hpp).
#include "simd/detail/gemm_dense_tile.hpp"
#include "simd/detail/gemm_lanes_avx2.hpp"
#include "simd/detail/gemm_members.hpp"

namespace tavrel {

TAVREL_DEFINE_GEMM_TILE_MEMBERS(avx2, detail::Avx2Lanes)

const GemmKernels kGemmAvx2 = {&tavrel_gemm_tile_avx2,
                                 &tavrel_gemm_panel_avx2,
                                 &tavrel_gemm_small_avx2,
                                 &detail::gemm_row_update_avx2,
                                 &detail::gemm_row_update_small_avx2,
                                 &detail::gemm_matvec_avx2,
                                 &detail::gemm_packed_geometry_avx2,
                                 &detail::gemm_pack_b_avx2,
                                 &detail::gemm_row_update_packed_avx2,
                                 &detail::gemm_row_update_packed_rows_avx2,
                                 &detail::gemm_turn_b_avx2,
                                 static_cast<unsigned>(detail::Avx2Lanes::W)};

}  // namespace tavrel
