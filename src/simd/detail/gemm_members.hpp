// The members of one vector instruction set's row-update families, and the blocking they share.
//
// Each family is one generic body over a lane type (gemm_<family>.hpp in this directory), compiled once per set
// in a file of its own (gemm_<family>_<isa>.cpp), so that no translation unit holds the whole product:
//   packed tiles         gemm_packed_tiles.hpp     the blocked single-thread product, B's panels and the split
//                                                  product's tiles (`row_update`, `pack_b`, `row_update_packed`)
//   in-place tiles       gemm_in_place_tiles.hpp   small products straight on A and B (`row_update_small`)
//   matrix-vector rows   gemm_matvec.hpp           n = 1 (`matvec`)
//   few-row products     gemm_few_rows.hpp         fewer than 8 rows of C
//   narrow products      gemm_narrow.hpp           2 .. 15 columns of C, not whole lane groups
// and all of them run on the row-update tiles (gemm_row_tiles.hpp), which every family's file compiles inline.
// The dense tile, packed panel and rank-one members (gemm_dense_tile.hpp) sit in gemm_<isa>.cpp beside the
// set's row of the kernel table. A family calls another through the entries below (a call per product or per
// block of rows, never per tile); `GemmSet<L>` names them for the generic bodies.
#pragma once

#include <cstdint>

#include "simd/gemm.hpp"

namespace tavrel::detail {

struct Avx2Lanes;
struct Avx512Lanes;

// gemm_packed_<isa>.cpp
void gemm_row_update_avx2(const GemmRowUpdateArgs& g);
void gemm_row_update_avx512(const GemmRowUpdateArgs& g);
GemmPackedGeometry gemm_packed_geometry_avx2(std::uint64_t n);
GemmPackedGeometry gemm_packed_geometry_avx512(std::uint64_t n);
void gemm_pack_b_avx2(const GemmRowUpdateArgs& g, std::uint64_t k_begin, std::uint64_t k_end,
                      std::uint64_t panel_begin, std::uint64_t panel_end, double* packed);
void gemm_pack_b_avx512(const GemmRowUpdateArgs& g, std::uint64_t k_begin, std::uint64_t k_end,
                        std::uint64_t panel_begin, std::uint64_t panel_end, double* packed);
void gemm_row_update_packed_avx2(const GemmRowUpdateArgs& g, const GemmPanelSource& source, std::uint64_t k_begin,
                                 std::uint64_t k_end, std::uint64_t row_begin, std::uint64_t row_end,
                                 std::uint64_t panel_begin, std::uint64_t panel_end, double* a_scratch);
void gemm_row_update_packed_avx512(const GemmRowUpdateArgs& g, const GemmPanelSource& source,
                                   std::uint64_t k_begin, std::uint64_t k_end, std::uint64_t row_begin,
                                   std::uint64_t row_end, std::uint64_t panel_begin, std::uint64_t panel_end,
                                   double* a_scratch);
void gemm_row_update_packed_rows_avx2(const GemmRowUpdateArgs& g, const GemmPanelSource& source,
                                      std::uint64_t k_begin, std::uint64_t k_end, std::uint64_t row_begin,
                                      std::uint64_t row_end, std::uint64_t panel_begin, std::uint64_t panel_end,
                                      GemmPackedRows& rows);
void gemm_row_update_packed_rows_avx512(const GemmRowUpdateArgs& g, const GemmPanelSource& source,
                                        std::uint64_t k_begin, std::uint64_t k_end, std::uint64_t row_begin,
                                        std::uint64_t row_end, std::uint64_t panel_begin, std::uint64_t panel_end,
                                        GemmPackedRows& rows);
void gemm_turn_b_avx2(const GemmRowUpdateArgs& g, std::uint64_t k_begin, std::uint64_t k_end, double* out);
void gemm_turn_b_avx512(const GemmRowUpdateArgs& g, std::uint64_t k_begin, std::uint64_t k_end, double* out);

// gemm_in_place_<isa>.cpp
void gemm_row_update_small_avx2(const GemmRowUpdateArgs& g);
void gemm_row_update_small_avx512(const GemmRowUpdateArgs& g);

// gemm_matvec_<isa>.cpp: rows [row_begin, row_end) of a product with n = 1.
void gemm_matvec_avx2(const GemmRowUpdateArgs& g, std::uint64_t row_begin, std::uint64_t row_end);
void gemm_matvec_avx512(const GemmRowUpdateArgs& g, std::uint64_t row_begin, std::uint64_t row_end);

// gemm_few_rows_<isa>.cpp: rows [i0, m) of a product, fewer than 8, through the instance for their count; and a
// product of one row on the general few-rows kernel (whatever B's layout).
void gemm_row_update_few_rows_avx2(const GemmRowUpdateArgs& g, std::uint64_t i0);
void gemm_row_update_few_rows_avx512(const GemmRowUpdateArgs& g, std::uint64_t i0);
void gemm_row_update_one_row_avx2(const GemmRowUpdateArgs& g);
void gemm_row_update_one_row_avx512(const GemmRowUpdateArgs& g);

// gemm_narrow_<isa>.cpp: C += A * B (C := A * B with `c_zero`) for n <= kNarrowMaxColumns, with the bits of
// `gemm_row_update_reference` for the set's lane count: per element the row updates' terms in ascending p, exact
// zeros of A skipped, fused in the columns below n - n mod W and product and sum rounded apart in the last n mod W.
// The lanes of a vector hold W neighbouring rows of one column of C (independent outputs), so every column, fused
// or not, is computed W elements at a time. B is read where it lies, any strides.
void gemm_row_update_narrow_avx2(const GemmRowUpdateArgs& g);
void gemm_row_update_narrow_avx512(const GemmRowUpdateArgs& g);

// Products of fewer rows than this run as few-row products (nothing packed: B is read once anyway).
inline constexpr std::uint64_t kFewRows = 8;

// Products for the narrow kernel (narrow_product): two rows or more (one row is the vector x matrix kernel's) and
// 2 .. 15 columns with some past the last whole lane group, which the other kernels take one row at a time.
// Whole lane groups alone run faster on the direct tiles, which need not turn A over.
template <class L>
inline bool takes_narrow(const GemmRowUpdateArgs& g) {
  return narrow_product(g.m, g.n, static_cast<unsigned>(L::W));
}

// The blocking of a vector set's row-update tiles (MR x NV*W micro-tiles, depth blocks of KC, row blocks of MC,
// column blocks of NC in the single-thread product) and the entries of its families.
template <class L>
struct GemmSet;

template <>
struct GemmSet<Avx2Lanes> {
  // 4 x 12 micro-tiles: 12 accumulators, 3 B vectors and one broadcast fill the 16 vector registers.
  static constexpr int MR = 4;
  static constexpr int NV = 3;
  static constexpr std::uint64_t KC = 256, MC = 96, NC = 3072;
  static constexpr auto matvec = &gemm_matvec_avx2;
  static constexpr auto few_rows = &gemm_row_update_few_rows_avx2;
  static constexpr auto one_row = &gemm_row_update_one_row_avx2;
  static constexpr auto narrow = &gemm_row_update_narrow_avx2;
};

template <>
struct GemmSet<Avx512Lanes> {
  // 8 x 24 micro-tiles keep 24 of the 32 vector registers as accumulators.
  static constexpr int MR = 8;
  static constexpr int NV = 3;
  static constexpr std::uint64_t KC = 256, MC = 96, NC = 3072;
  static constexpr auto matvec = &gemm_matvec_avx512;
  static constexpr auto few_rows = &gemm_row_update_few_rows_avx512;
  static constexpr auto one_row = &gemm_row_update_one_row_avx512;
  static constexpr auto narrow = &gemm_row_update_narrow_avx512;
};

}  // namespace tavrel::detail
