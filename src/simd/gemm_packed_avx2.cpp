// AVX2+FMA members of the packed tiles: the blocked product, B's panels and the split product's tiles.
#include "simd/detail/gemm_lanes_avx2.hpp"
#include "simd/detail/gemm_packed_tiles.hpp"

namespace tavrel::detail {

namespace {
using Members = PackedMembers<Avx2Lanes>;
}  // namespace

void gemm_row_update_avx2(const GemmRowUpdateArgs& g) { Members::row_update(g); }

GemmPackedGeometry gemm_packed_geometry_avx2(std::uint64_t n) { return Members::geometry(n); }

void gemm_pack_b_avx2(const GemmRowUpdateArgs& g, std::uint64_t k_begin, std::uint64_t k_end,
                      std::uint64_t panel_begin, std::uint64_t panel_end, double* packed) {
  Members::pack_b(g, k_begin, k_end, panel_begin, panel_end, packed);
}

void gemm_row_update_packed_avx2(const GemmRowUpdateArgs& g, const GemmPanelSource& source, std::uint64_t k_begin,
                                 std::uint64_t k_end, std::uint64_t row_begin, std::uint64_t row_end,
                                 std::uint64_t panel_begin, std::uint64_t panel_end, double* a_scratch) {
  Members::row_update_packed(g, source, k_begin, k_end, row_begin, row_end, panel_begin, panel_end, a_scratch);
}

void gemm_row_update_packed_rows_avx2(const GemmRowUpdateArgs& g, const GemmPanelSource& source,
                                      std::uint64_t k_begin, std::uint64_t k_end, std::uint64_t row_begin,
                                      std::uint64_t row_end, std::uint64_t panel_begin, std::uint64_t panel_end,
                                      GemmPackedRows& rows) {
  Members::row_update_packed_rows(g, source, k_begin, k_end, row_begin, row_end, panel_begin, panel_end, rows);
}

void gemm_turn_b_avx2(const GemmRowUpdateArgs& g, std::uint64_t k_begin, std::uint64_t k_end, double* out) {
  Members::turn_b(g, k_begin, k_end, out);
}

}  // namespace tavrel::detail
