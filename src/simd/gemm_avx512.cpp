// AVX-512F members of the dense tile, packed panel and rank-one families, and the set's row of the kernel table
// (its row-update members are compiled per family: gemm_members.hpp).
// GCC 12's 512-bit intrinsics start some results from an "undefined" register, which its flow analysis
// reports as (maybe-)uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "simd/detail/gemm_dense_tile.hpp"
#include "simd/detail/gemm_lanes_avx512.hpp"
#include "simd/detail/gemm_members.hpp"

namespace tavrel {

TAVREL_DEFINE_GEMM_TILE_MEMBERS(avx512, detail::Avx512Lanes)

const GemmKernels kGemmAvx512 = {&tavrel_gemm_tile_avx512,
                                 &tavrel_gemm_panel_avx512,
                                 &tavrel_gemm_small_avx512,
                                 &detail::gemm_row_update_avx512,
                                 &detail::gemm_row_update_small_avx512,
                                 &detail::gemm_matvec_avx512,
                                 &detail::gemm_packed_geometry_avx512,
                                 &detail::gemm_pack_b_avx512,
                                 &detail::gemm_row_update_packed_avx512,
                                 &detail::gemm_row_update_packed_rows_avx512,
                                 &detail::gemm_turn_b_avx512,
                                 static_cast<unsigned>(detail::Avx512Lanes::W)};

}  // namespace tavrel
