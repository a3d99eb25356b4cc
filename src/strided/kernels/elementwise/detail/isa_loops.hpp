// Unit-stride element loops compiled once per instruction set (AVX2, AVX-512) and chosen at run time by the
// one instruction-set choice of simd/isa.hpp (whose test override forces each member).
//
// Only pure arithmetic and comparison element functions have members here: each vector lane does the same
// IEEE operation or exact select that the scalar formula does, so every member gives the scalar bits,
// NaN payloads and signed zeros included. Functions with a library call have no member (nullptr) and keep
// their one-call-per-element loop. The in-house error function (erf, gelu, gelu's derivative) has AVX-512
// members written by hand with the scalar steps per lane (the derivative's exponential is still one library
// call per element).
//
// A loop is valid when each input run is either the output run itself or does not overlap it; a partial
// overlap must keep the ascending one-at-a-time order, which the callers run themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/isa.hpp"
#include "strided/kernels/elementwise/binary_ops.hpp"
#include "strided/kernels/elementwise/unary_ops.hpp"

namespace zuna::ew {

using UnaryRunFn = void (*)(const double* in, double* out, std::uint64_t n, UnaryParams p) noexcept;
using BinaryRunFn = void (*)(const double* a, const double* b, double* out, std::uint64_t n) noexcept;
// A broadcast operand against a unit-stride run: out[j] = a op b[j] (scalar left) or a[j] op b (scalar
// right). The scalar is read once, so the caller must make sure the output run does not hold it. The
// streaming members (asked for with `stream`) write with cache-bypassing stores and end with a store fence.
using BinaryScalarLhsFn = void (*)(double a, const double* b, double* out, std::uint64_t n) noexcept;
using BinaryScalarRhsFn = void (*)(const double* a, double b, double* out, std::uint64_t n) noexcept;

// Blocks of rows for the merged strided walks (detail/walk.hpp): `rows` rows of `cols` elements, row r of an
// operand starting at p + r * p_rs. Each operand either runs with the output (stride 1 along the row) or, where
// the kinds say so, repeats one element per row (stride 0). Every row of an input is the output's own row or
// lies apart from every output row.
enum class RowKinds : std::uint8_t {
  runs,        // both operands run along the row
  scalar_lhs,  // lhs one element per row
  scalar_rhs,  // rhs one element per row
};
inline constexpr unsigned kRowKindsCount = 3;
using BinaryRowsFn = void (*)(const double* a, std::int64_t a_rs, const double* b, std::int64_t b_rs, double* out,
                              std::int64_t out_rs, std::uint64_t rows, std::uint64_t cols) noexcept;
using UnaryRowsFn = void (*)(const double* in, std::int64_t in_rs, double* out, std::int64_t out_rs,
                             std::uint64_t rows, std::uint64_t cols, UnaryParams p) noexcept;
// out = cond != 0 (neither zero nor NaN) ? on_true : on_false, the three inputs running along the rows.
using WhereRowsFn = void (*)(const double* cond, std::int64_t cond_rs, const double* on_true, std::int64_t true_rs,
                             const double* on_false, std::int64_t false_rs, double* out, std::int64_t out_rs,
                             std::uint64_t rows, std::uint64_t cols) noexcept;
// Copies rows x cols elements of a strided operand into a row-major block: dst[r * dst_rs + c] =
// src[r * s_row + c * s_col]. Blocks whose rows are adjacent in the source (s_row == 1, a permuted view) are
// turned over in registers.
using GatherFn = void (*)(const double* src, std::int64_t s_row, std::int64_t s_col, std::uint64_t rows,
                          std::uint64_t cols, double* dst, std::uint64_t dst_rs) noexcept;

// Tiles of a binary map or comparison whose inputs need not run along the output's rows: planes x rows x cols
// elements, element (q, r, c) of input k at in[k][q * in_ps[k] + r * in_rs[k] + c * in_cs[k]], of the output
// (running along its rows) at out[q * out_ps + r * out_rs + c]. Squares of one vector's lanes are read a
// row at a time (an input running along the rows), a column at a time and turned over in registers (an input
// whose rows are adjacent: a permuted view), as one repeated element per row (stride 0), or element by
// element; the output is written a row at a time. Each element is the one IEEE operation or comparison.
struct TileArgs {
  const double* in[2];
  std::int64_t in_ps[2];
  std::int64_t in_rs[2];
  std::int64_t in_cs[2];
  double* out;
  std::int64_t out_ps;
  std::int64_t out_rs;
  std::uint64_t planes;
  std::uint64_t rows;
  std::uint64_t cols;
};
using BinaryTilesFn = void (*)(const TileArgs& t) noexcept;
// The same tiles of a unary operation: input 0 of the arguments (input 1 is not read).
using UnaryTilesFn = void (*)(const TileArgs& t, UnaryParams p) noexcept;

// One row per instruction set (simd/isa.hpp). A null entry means "no member": the caller runs its own
// one-element-at-a-time loop. The baseline row is all null.
struct EwLoopKernels {
  UnaryRunFn unary[kUnaryKernelOpCount];
  BinaryRunFn arith[kBinaryArithCount];
  BinaryScalarLhsFn arith_scalar_lhs[2][kBinaryArithCount];  // [stream]
  BinaryScalarRhsFn arith_scalar_rhs[2][kBinaryArithCount];  // [stream]
  BinaryRunFn compare[kComparePredCount];
  BinaryRowsFn arith_rows[kRowKindsCount][kBinaryArithCount];
  BinaryRowsFn compare_rows[kRowKindsCount][kComparePredCount];
  UnaryRowsFn unary_rows[kUnaryKernelOpCount];
  WhereRowsFn where_rows;
  GatherFn gather;
  BinaryTilesFn arith_tiles[kBinaryArithCount];
  BinaryTilesFn compare_tiles[kComparePredCount];
  UnaryTilesFn unary_tiles[kUnaryKernelOpCount];

  // Entry i of a table, or no member when i lies outside it.
  template <class Fn, std::size_t N>
  static Fn entry(Fn const (&table)[N], unsigned i) noexcept {
    return i < N ? table[i] : nullptr;
  }

  // The entries by code; a code outside its table has no member.
  UnaryRunFn unary_run(UnaryKernelOp k) const noexcept { return entry(unary, static_cast<unsigned>(k)); }
  BinaryRunFn arith_run(BinaryArith a) const noexcept { return entry(arith, static_cast<unsigned>(a)); }
  BinaryScalarLhsFn arith_scalar_lhs_run(BinaryArith a, bool stream) const noexcept {
    return entry(arith_scalar_lhs[stream ? 1 : 0], static_cast<unsigned>(a));
  }
  BinaryScalarRhsFn arith_scalar_rhs_run(BinaryArith a, bool stream) const noexcept {
    return entry(arith_scalar_rhs[stream ? 1 : 0], static_cast<unsigned>(a));
  }
  BinaryRunFn compare_run(ComparePred p) const noexcept { return entry(compare, static_cast<unsigned>(p)); }
  BinaryRowsFn rows_of(BinaryArith a, RowKinds k) const noexcept {
    return entry(arith_rows[static_cast<unsigned>(k)], static_cast<unsigned>(a));
  }
  BinaryRowsFn rows_of(ComparePred p, RowKinds k) const noexcept {
    return entry(compare_rows[static_cast<unsigned>(k)], static_cast<unsigned>(p));
  }
  BinaryTilesFn tiles_of(BinaryArith a) const noexcept { return entry(arith_tiles, static_cast<unsigned>(a)); }
  BinaryTilesFn tiles_of(ComparePred p) const noexcept { return entry(compare_tiles, static_cast<unsigned>(p)); }
  UnaryTilesFn unary_tiles_of(UnaryKernelOp k) const noexcept { return entry(unary_tiles, static_cast<unsigned>(k)); }
  UnaryRowsFn unary_rows_of(UnaryKernelOp k) const noexcept { return entry(unary_rows, static_cast<unsigned>(k)); }
};
extern const EwLoopKernels kEwLoopsBaseline;  // isa_loops.cpp
extern const EwLoopKernels kEwLoopsAvx2;      // isa_loops_avx2.cpp
extern const EwLoopKernels kEwLoopsAvx512;    // isa_loops_avx512.cpp
inline constexpr tavrel::IsaTable<EwLoopKernels> kEwLoops{kEwLoopsBaseline, kEwLoopsAvx2, kEwLoopsAvx512};

// The member for the running processor, or nullptr when the caller's own loop is to run.
inline UnaryRunFn unary_isa_run(UnaryKernelOp k) noexcept { return kEwLoops.current().unary_run(k); }
inline BinaryRunFn binary_isa_run(BinaryArith a) noexcept { return kEwLoops.current().arith_run(a); }
inline BinaryScalarLhsFn binary_isa_scalar_lhs_run(BinaryArith a, bool stream = false) noexcept {
  return kEwLoops.current().arith_scalar_lhs_run(a, stream);
}
inline BinaryScalarRhsFn binary_isa_scalar_rhs_run(BinaryArith a, bool stream = false) noexcept {
  return kEwLoops.current().arith_scalar_rhs_run(a, stream);
}
inline BinaryRunFn binary_isa_run(ComparePred p) noexcept { return kEwLoops.current().compare_run(p); }
inline BinaryRowsFn binary_isa_rows(BinaryArith a, RowKinds k) noexcept { return kEwLoops.current().rows_of(a, k); }
inline BinaryRowsFn binary_isa_rows(ComparePred p, RowKinds k) noexcept { return kEwLoops.current().rows_of(p, k); }
inline UnaryRowsFn unary_isa_rows(UnaryKernelOp k) noexcept { return kEwLoops.current().unary_rows_of(k); }
inline WhereRowsFn where_isa_rows() noexcept { return kEwLoops.current().where_rows; }
inline GatherFn gather_isa() noexcept { return kEwLoops.current().gather; }

}  // namespace zuna::ew
