// Matrix tiles of the SIMD library: the dense tile kernel, the packed-panel and rank-one kernels of the blocked
// product, and the register- and depth-blocked row-update product behind the row-major matrix routes.
//
// Every family has one member per instruction set (AVX-512F with 8 lanes, AVX2+FMA with 4, scalar/SSE2 with
// 2), gathered in one row of `kGemmKernels` per set (simd/isa.hpp); callers take the row of the process's set.
// A member is only ever called on a processor that has its instructions. Rounding is part of each contract and
// documented per family below.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"
#include "simd/status.hpp"

namespace tavrel {

// --- dense tile -----------------------------------------------------------------------------------------------
// C (m x n, row length n) += A (m x k, row length k) * B (k x n, row length n), every step one fused
// multiply-add in ascending k, so all three members give identical bits. LengthMismatch (nothing written)
// when the buffers are too short for the sizes.
SimdStatus tavrel_gemm_tile_avx512(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                   double* c, std::uint64_t c_len, std::uint64_t m, std::uint64_t n,
                                   std::uint64_t k);
SimdStatus tavrel_gemm_tile_avx2(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                 double* c, std::uint64_t c_len, std::uint64_t m, std::uint64_t n,
                                 std::uint64_t k);
SimdStatus tavrel_gemm_tile_scalar(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                   double* c, std::uint64_t c_len, std::uint64_t m, std::uint64_t n,
                                   std::uint64_t k);

// --- packed panel ---------------------------------------------------------------------------------------------
// P (m x k, column-major, k <= 4) times B (k x n, row-major) added into C(i, j) = c[i*ldc + j]. Whole groups
// of W columns are fused per step; the last n mod W columns round product and sum separately.
SimdStatus tavrel_gemm_panel_avx512(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                    double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,
                                    std::uint64_t k, std::uint64_t n);
SimdStatus tavrel_gemm_panel_avx2(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                  double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,
                                  std::uint64_t k, std::uint64_t n);
SimdStatus tavrel_gemm_panel_scalar(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                    double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,
                                    std::uint64_t k, std::uint64_t n);

// --- rank-one update --------------------------------------------------------------------------------------------
// C(i, j) += a[i] * b[j] for i < m, j < n, C(i, j) = c[i*ldc + j]; fused below n - n mod W, two roundings after.
SimdStatus tavrel_gemm_small_avx512(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                    double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,
                                    std::uint64_t n);
SimdStatus tavrel_gemm_small_avx2(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                  double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,
                                  std::uint64_t n);
SimdStatus tavrel_gemm_small_scalar(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                    double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,
                                    std::uint64_t n);

// Operand check of the panel family: `empty` when m, k or n is 0; otherwise `invalid` when a size product
// overflows or a buffer is too short or ldc < n.
struct GemmOperandCheck {
  bool invalid;
  bool empty;
};
GemmOperandCheck check_gemm_operand(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t c_len,
                                    std::uint64_t ldc, std::uint64_t m, std::uint64_t k, std::uint64_t n);

// --- row-update product -----------------------------------------------------------------------------------------
// C += A * B where every element of C receives exactly what a sequence of row updates would give it:
//   for each row i, for p = 0 .. k-1 ascending, if A(i, p) != 0 (a NaN is not 0):
//     C row i += A(i, p) * B row p, through the axpy member of W lanes:
//       fused for the columns j < n - n mod W, product and sum rounded separately for the last n mod W.
// The kernels block over registers, depth and rows (repacking A and B), which changes no bit: every output
// element still receives its terms one at a time in ascending p, each rounded as above.
// A(i, p) = a[i*a_rs + p*a_cs]; B(p, j) = b[p*ldb + j*b_cs]; C row i = c + i*ldc (contiguous n).
// B's column stride other than 1 (B stored column by column, a transposed operand) is read only by the members
// that pack B into panels: `row_update`, `pack_b` and the packed tiles (whose last n mod W columns read B
// where it lies), and by the reference; the unpacked members (`row_update_small`, `matvec`) need b_cs = 1,
// except on narrow products (`narrow_product`), which they turn over themselves.
// Packing a column-major B gives the same panels as packing its row-major copy, so the same bits.
// No validation: the caller guarantees that every addressed element lies inside its buffer.
struct GemmRowUpdateArgs {
  const double* a;
  std::int64_t a_rs;
  std::int64_t a_cs;
  const double* b;
  std::int64_t ldb;
  double* c;
  std::int64_t ldc;
  std::uint64_t m;
  std::uint64_t k;
  std::uint64_t n;
  // Read by the packed tiles only: the tile's rows and columns of C count as +0.0 before its first depth
  // (they are written without being read), as if cleared to +0.0 first.
  bool c_zero = false;
  std::int64_t b_cs = 1;
};

// Narrow products: 2 .. 15 columns, not a whole number of lane groups. The vector members'
// `row_update_small` and `row_update` run them whole on a kernel that holds W rows of one column of C in a
// vector, the last n mod W columns too (the other kernels hold a row's columns in the lanes, and take those few
// columns one element at a time); B is read where it lies, any strides. `lanes`: the member's W (the two-lane
// baseline runs the row updates themselves).
inline constexpr std::uint64_t kNarrowMaxColumns = 15;
constexpr bool narrow_product(std::uint64_t m, std::uint64_t n, unsigned lanes) noexcept {
  return lanes > 2 && m >= 1 && n >= 2 && n <= kNarrowMaxColumns && n % lanes != 0;
}

// The same product split into pieces that several threads can run: B is packed into panels of nr columns
// (`pack_b`), and rectangular tiles of C (rows x panels, `row_update_packed`) run against them. For one member
// (same lane count) a product run as
//   for each range [k0, k1) of consecutive depths, ranges in ascending order:
//     run tiles covering every row and every panel [0, panels)
// gives the bits of its `row_update` member, whatever the tiles and in whatever order they run (each tile
// writes only its own rows and columns; the columns past the last whole lane group belong to tiles whose
// panel range ends at `panels`), and wherever the packed panels come from.
struct GemmPackedGeometry {
  std::uint64_t mr;      // rows of a micro-tile
  std::uint64_t nr;      // columns of a packed panel
  std::uint64_t kc;      // depth block
  std::uint64_t mc;      // rows packed together from A
  std::uint64_t panels;  // packed panels for n columns
};

// The packed panels a tile reads: `locate(ctx, pc, jp)` returns the packed block of panel jp for the depth
// block that starts at pc (blocks of kc depths from the tile's k_begin, the last one shorter): kc' rows of nr
// doubles, as `pack_b` lays them out.
struct GemmPanelSource {
  const double* (*locate)(void* ctx, std::uint64_t pc, std::uint64_t jp);
  void* ctx;
};

// Packed rows of A that a caller keeps for several tiles of the same rows and depth range (a part that runs
// tiles of one row block against several runs of panels packs the rows once): `data` has room for the rows,
// rounded up to whole micro-tiles, times the depth count, and `zero` for one flag per depth block and
// micro-tile of rows. A tile with `packed` false packs them there and sets it; with `packed` true it reads them
// as they are, so the caller must pass it only for the rows and depths they were packed for.
struct GemmPackedRows {
  double* data;
  unsigned char* zero;
  bool packed;
};

// Straightforward reference of the row-update product for lane count `lanes` (8, 4 or 2): one row update at a
// time, fused steps through std::fma. Used as the oracle of the blocked kernels and as their fallback.
void gemm_row_update_reference(const GemmRowUpdateArgs& args, int lanes);

// --- kernel table -----------------------------------------------------------------------------------------------
// One row per instruction set, each defined by the file of its members (gemm_scalar.cpp, gemm_avx2.cpp,
// gemm_avx512.cpp; the vector sets' row-update members are compiled one family per file, see
// simd/detail/gemm_members.hpp). The baseline's row update is the reference with two lanes (it has no fused
// instruction to block around), and it has no split form: its packed members are null.
struct GemmKernels {
  SimdStatus (*tile)(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len, double* c,
                     std::uint64_t c_len, std::uint64_t m, std::uint64_t n, std::uint64_t k);
  SimdStatus (*panel)(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len, double* c,
                      std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m, std::uint64_t k, std::uint64_t n);
  SimdStatus (*small)(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len, double* c,
                      std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m, std::uint64_t n);
  void (*row_update)(const GemmRowUpdateArgs& args);
  // The same product without packing or scratch, for products too small for packing to pay and for thin ones:
  // one row of A (read B once, row by row), one column of B (rows of C in the lanes), or register tiles straight
  // on A and B. Same bits as `row_update`; with `c_zero` C counts as +0.0 and is written without being read.
  void (*row_update_small)(const GemmRowUpdateArgs& args);
  // Rows [row_begin, row_end) of a product with n = 1 (matrix x vector), `c_zero` honoured; any split of the
  // rows gives the bits of `row_update`.
  void (*matvec)(const GemmRowUpdateArgs& args, std::uint64_t row_begin, std::uint64_t row_end);
  GemmPackedGeometry (*packed_geometry)(std::uint64_t n);
  // Depths [k_begin, k_end) of panels [panel_begin, panel_end) in depth blocks of kc from k_begin: the block at
  // depth pc starts at packed + (pc - k_begin) * (panel_end - panel_begin) * nr, and holds panel jp at
  // (jp - panel_begin) * kc' * nr (kc' the block's depth count).
  void (*pack_b)(const GemmRowUpdateArgs& args, std::uint64_t k_begin, std::uint64_t k_end,
                 std::uint64_t panel_begin, std::uint64_t panel_end, double* packed);
  // Rows [row_begin, row_end) x panels [panel_begin, panel_end) for depths [k_begin, k_end); `a_scratch` holds
  // kc * mc doubles for A's packed rows (null: the kernel takes its own).
  void (*row_update_packed)(const GemmRowUpdateArgs& args, const GemmPanelSource& source, std::uint64_t k_begin,
                            std::uint64_t k_end, std::uint64_t row_begin, std::uint64_t row_end,
                            std::uint64_t panel_begin, std::uint64_t panel_end, double* a_scratch);
  // The same tile with A's packed rows kept in `rows` (at most mc rows; see GemmPackedRows).
  void (*row_update_packed_rows)(const GemmRowUpdateArgs& args, const GemmPanelSource& source,
                                 std::uint64_t k_begin, std::uint64_t k_end, std::uint64_t row_begin,
                                 std::uint64_t row_end, std::uint64_t panel_begin, std::uint64_t panel_end,
                                 GemmPackedRows& rows);
  // Depths [k_begin, k_end) of B as rows of n doubles, out[(p - k_begin) * n + j] = B(p, j): B's row-major copy,
  // for the unpacked members, which read B row by row. A B lying column by column (ldb = 1) is turned over W x W
  // in registers. Null where the packed members are (the baseline leaves such copies to its caller).
  void (*turn_b)(const GemmRowUpdateArgs& args, std::uint64_t k_begin, std::uint64_t k_end, double* out);
  unsigned lanes;
};
extern const GemmKernels kGemmScalar;  // gemm_scalar.cpp
extern const GemmKernels kGemmAvx2;    // gemm_avx2.cpp
extern const GemmKernels kGemmAvx512;  // gemm_avx512.cpp
inline constexpr IsaTable<GemmKernels> kGemmKernels{kGemmScalar, kGemmAvx2, kGemmAvx512};

inline const GemmKernels& gemm_kernels() noexcept { return kGemmKernels.current(); }

}  // namespace tavrel
