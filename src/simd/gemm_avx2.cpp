// AVX2+FMA members of the gemm families and their row of the kernel table.
#include "simd/detail/gemm_impl.hpp"
#include "simd/detail/gemm_lanes_avx2.hpp"

namespace tavrel {

TAVREL_DEFINE_GEMM_TILE_MEMBERS(avx2, detail::Avx2Lanes)

namespace {
// 4 x 12 micro-tiles: 12 accumulators, 3 B vectors and one broadcast fill the 16 vector registers.
using Blocked = detail::BlockedRowUpdate<detail::Avx2Lanes, 4, 3, 256, 96, 3072, &detail::gemm_row_update_narrow_avx2>;
}  // namespace

const GemmKernels kGemmAvx2 = Blocked::row(&tavrel_gemm_tile_avx2, &tavrel_gemm_panel_avx2, &tavrel_gemm_small_avx2);

}  // namespace tavrel
