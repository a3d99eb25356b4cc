// AVX-512F members of the gemm families and their row of the kernel table.
// GCC 12's 512-bit intrinsics start some results from an "undefined" register, which its flow analysis
// reports as (maybe-)uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "simd/detail/gemm_impl.hpp"
#include "simd/detail/gemm_lanes_avx512.hpp"

namespace tavrel {

TAVREL_DEFINE_GEMM_TILE_MEMBERS(avx512, detail::Avx512Lanes)

namespace {
// 8 x 24 micro-tiles keep 24 of the 32 vector registers as accumulators.
using Blocked =
    detail::BlockedRowUpdate<detail::Avx512Lanes, 8, 3, 256, 96, 3072, &detail::gemm_row_update_narrow_avx512>;
}  // namespace

const GemmKernels kGemmAvx512 = Blocked::row(&tavrel_gemm_tile_avx512, &tavrel_gemm_panel_avx512, &tavrel_gemm_small_avx512);

}  // namespace tavrel
