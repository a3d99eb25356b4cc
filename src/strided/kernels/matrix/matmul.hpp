// Matrix products over strided views: C = A x B, C += A x B, and stacks of such products.
//
// Entries:
//   `matmul_into`       C := A x B for an output of any layout (row-major, column-major by transposing the
//                       problem, anything else through a row-major temporary copied back at the end);
//   `route_matmul`      validates, picks one of four routes from the operand layouts and runs it on the
//                       calling thread or split over the executor;
//   `batched_matmul`    C[b] := A[b] x B[b] over rank-3 views whose axis 0 runs over the batches (a batch
//                       extent of 1 broadcasts);
//   `matmul_accumulate_dispatch`  C += A x B from tensor layouts and storage slices.
//
// Routes and their rounding (all bit-for-bit reproducible for a given instruction-set member):
//   dot        A row-major, B column-major, C row-major: C(i, j) = dot_slice(A row i, B column j);
//   axpy       A row-major (or column-major: "transposed-A"), B and C row-major: for each row and p ascending,
//              a = A(i, p) is skipped when it equals 0, else C row i += a * B row p as the axpy member does it;
//   general    anything else: A and B copied to row-major when needed, then `gemm_blocked`.
// A product runs on the calling thread below 64 rows or below 262,144 multiply-adds, else its rows are split.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <atomic>

#include "core/layout.hpp"
#include "strided/layout.hpp"

namespace zuna {

struct MatmulDims {
  std::uint64_t m = 0, k = 0, n = 0;
  std::int64_t a_rs = 0, a_cs = 0, b_rs = 0, b_cs = 0, c_rs = 0, c_cs = 0;
  std::uint64_t a_off = 0, b_off = 0, c_off = 0;
};

using MatView = ZunaView<2>;
using MatViewMut = ZunaViewMut<2>;

// Layout classes that decide the route (offset ignored; extent-1 axes skipped).
bool is_row_major(const ZunaLayout<2>& l) noexcept;
bool is_col_major(const ZunaLayout<2>& l) noexcept;

// Whether `matmul_into` forms every element of C by adding its terms into +0.0: true for the axpy and general
// routes, false for the dot route (a row-major A with a column-major B), whose sums start from products. Sums into
// +0.0 are never -0.0 and never a signalling NaN, so adding them into zeros again changes no bit.
bool sums_into_zeros(const ZunaLayout<2>& a, const ZunaLayout<2>& b) noexcept;
ZunaLayout<2> transpose(const ZunaLayout<2>& l) noexcept;

// Shapes (A cols vs B rows, A rows vs C rows, B cols vs C cols), then the storage of A, B and C, then
// aliasing of C.
Result<MatmulDims> validate_matmul_layouts(const MatView& a, const MatView& b, const MatViewMut& c);
Result<void> route_matmul(const MatView& a, const MatView& b, const MatViewMut& c, bool accumulate);
Result<void> matmul_into(const MatView& a, const MatView& b, const MatViewMut& c);

// The product of the row-major copies of A and B (each operand itself when it is row-major) into a row-major C,
// to the bit what `matmul_into` gives on those copies, read from the operands as they lie where a route can:
// `reads_as_row_major_copies` says from the three layouts alone whether one can (C row-major), and
// `matmul_into_as_row_major_copies` then runs it on the views (validated as `matmul_into` validates them).
// Callers copy the operands themselves otherwise. A column-major A times one column (any strides) takes the
// column dots (detail/column_dots.hpp): the dot route's elements on A's copy, computed reading A row by row.
bool reads_as_row_major_copies(const ZunaLayout<2>& a, const ZunaLayout<2>& b, const ZunaLayout<2>& c) noexcept;
Result<void> matmul_into_as_row_major_copies(const MatView& a, const MatView& b, const MatViewMut& c);

// --- work items ---------------------------------------------------------------------------------------------------

struct MatmulRowsContext {
  const double* a = nullptr;
  const double* b = nullptr;
  double* c = nullptr;
  std::uint64_t m = 0, k = 0, n = 0;
  std::uint64_t a_off = 0, b_off = 0, c_off = 0;
  bool accumulate = false;  // read by the dot route only
};

struct MatmulGeneralContext {
  MatmulDims dims;
  const double* a = nullptr;  // A' data (row-major operand)
  const double* b = nullptr;  // B' data
  double* c = nullptr;
};

// Rows [4t, min(4t + 4, m)).
void matmul_dot_rows4(const MatmulRowsContext& ctx, std::uint64_t t);
void matmul_axpy_rows4(const MatmulRowsContext& ctx, std::uint64_t t);
void matmul_axpy_rows4_at(const MatmulRowsContext& ctx, std::uint64_t t);
// Row t.
void matmul_axpy_row_strided(const MatmulGeneralContext& ctx, std::uint64_t t);

// The bands [4 * first, min(4 * end, m)) of the axpy routes in one blocked pass: what a part of a split runs
// for its items; identical bits to running `matmul_axpy_rows4(_at)` item by item.
void matmul_axpy_rows4_range(const MatmulRowsContext& ctx, bool a_col_major, std::uint64_t first,
                             std::uint64_t end);

// Adds A x B into rows [row_begin, row_end) of C in blocks of 32 rows (dense tile, packed panel or
// column-update strategy). Needs B's and C's column strides to be 1.
void gemm_blocked(const double* a, const double* b, double* c, std::uint64_t row_begin, std::uint64_t row_end,
                  const MatmulDims& dims);

// --- batched and accumulating -------------------------------------------------------------------------------------

struct FirstErrorSlot {
  std::mutex lock;
  std::optional<ZunaError> error;
};

struct BatchedMatmulContext {
  std::atomic<bool>* stop = nullptr;
  FirstErrorSlot* slot = nullptr;
  const double* a = nullptr;
  std::uint64_t a_len = 0;
  ZunaLayout<2> a_mat;  // axes 1 and 2 of A, offset unused
  std::uint64_t a_base = 0;
  std::int64_t a_batch_stride = 0;
  const double* b = nullptr;
  std::uint64_t b_len = 0;
  ZunaLayout<2> b_mat;
  std::uint64_t b_base = 0;
  std::int64_t b_batch_stride = 0;
  double* c = nullptr;
  ZunaLayout<2> c_mat;
  std::uint64_t c_base = 0;
  std::int64_t c_batch_stride = 0;
};

Result<void> batched_matmul(const ZunaView<3>& a, const ZunaView<3>& b, const ZunaViewMut<3>& c);
void batched_matmul_item(const BatchedMatmulContext& ctx, std::uint64_t b);

Result<void> matmul_accumulate_dispatch(const orlix::Layout& a_layout, const double* a_data, std::uint64_t a_len,
                                        const orlix::Layout& b_layout, const double* b_data, std::uint64_t b_len,
                                        const orlix::Layout& c_layout, double* c_data, std::uint64_t c_len);

}  // namespace zuna
