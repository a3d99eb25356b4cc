// AVX-512F members of the gemm families and their row of the kernel table.
#include "simd/detail/gemm_impl.hpp"
#include "simd/detail/gemm_lanes_avx512.hpp"

namespace tavrel {

TAVREL_DEFINE_GEMM_TILE_MEMBERS(avx512, detail::Avx512Lanes)

namespace {
// 8 x 24 micro-tiles keep 24 of the 32 vector registers as accumulators.
using Blocked = detail::BlockedRowUpdate<detail::Avx512Lanes, 8, 3, 256, 96, 3072>;
}  // namespace

const GemmKernels kGemmAvx512 = {&tavrel_gemm_tile_avx512, &tavrel_gemm_panel_avx512, &tavrel_gemm_small_avx512,
                                 &Blocked::row_update,     &Blocked::geometry,        &Blocked::pack_b,
                                 &Blocked::row_update_packed, detail::Avx512Lanes::W};

}  // namespace tavrel
