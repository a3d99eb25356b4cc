// The block functions of the merged strided walks (detail/walk.hpp), one template per kind of operation:
// binary arithmetic and comparisons, unary operations, and the selection of `where`.
//
// A block whose output runs along its rows (stride 1) goes to the loops of the widest instruction set
// (detail/isa_loops.hpp): inputs that run along the rows or repeat one element per row are read in place by the
// row loops; a binary block with any other input (a permuted or spaced view) goes to the tile loops, which turn
// squares over in registers; unary and selection blocks copy such an input into a small row-major block on the
// stack first. Every element is the operation's one element formula, so each way gives the bits of the plain
// element loop, which runs when the processor has no member or the output does not run along the rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "strided/kernels/elementwise/binary_ops.hpp"
#include "strided/kernels/elementwise/detail/isa_loops.hpp"
#include "strided/kernels/elementwise/detail/walk.hpp"
#include "strided/kernels/elementwise/unary_ops.hpp"

namespace zuna::ew {

// Rows and columns of the stack blocks that strided inputs are copied into (8 KiB each).
inline constexpr std::uint64_t kGatherRows = 8;
inline constexpr std::uint64_t kGatherCols = 128;

enum class RunKind : std::uint8_t { run, repeat, strided };
inline RunKind run_kind(std::int64_t stride) noexcept {
  return stride == 1 ? RunKind::run : stride == 0 ? RunKind::repeat : RunKind::strided;
}

// One plane of a block's operand.
struct RowOperand {
  const double* p;
  std::int64_t rs;
  std::int64_t cs;
};

inline std::int64_t step(std::uint64_t count, std::int64_t stride) noexcept { return static_cast<std::int64_t>(count) * stride; }

// Element (r, c) of an operand.
inline double at(const RowOperand& o, std::uint64_t r, std::uint64_t c) noexcept { return o.p[step(r, o.rs) + step(c, o.cs)]; }

// Input k of plane q of a block, and the output of plane q.
inline RowOperand input_plane(const WalkBlock& b, std::size_t k, std::uint64_t q) noexcept {
  return {b.in[k] + step(q, b.in_ps[k]), b.in_rs[k], b.in_cs[k]};
}
inline double* output_plane(const WalkBlock& b, std::uint64_t q) noexcept { return b.out + step(q, b.out_ps); }

// The copy of rows [r0, r0 + rows) and columns [c0, c0 + cols) of `o` into `scratch` (rows of kGatherCols).
inline RowOperand gathered(const EwLoopKernels& loops, const RowOperand& o, std::uint64_t r0, std::uint64_t c0,
                           std::uint64_t rows, std::uint64_t cols, double* scratch) noexcept {
  const double* src = o.p + step(r0, o.rs) + step(c0, o.cs);
  if (const GatherFn g = loops.gather) {
    g(src, o.rs, o.cs, rows, cols, scratch, kGatherCols);
  } else {
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < cols; ++c) scratch[r * kGatherCols + c] = src[step(r, o.rs) + step(c, o.cs)];
  }
  return {scratch, static_cast<std::int64_t>(kGatherCols), 1};
}

// The part of an operand from row r0, column c0.
inline RowOperand part(const RowOperand& o, std::uint64_t r0, std::uint64_t c0) noexcept {
  return {o.p + step(r0, o.rs) + step(c0, o.cs), o.rs, o.cs};
}

// Calls run(r0, c0, rows, cols) over `rows` x `cols` in stack-block pieces.
template <class Run>
inline void by_gather_pieces(std::uint64_t rows, std::uint64_t cols, Run&& run) {
  for (std::uint64_t r0 = 0; r0 < rows; r0 += kGatherRows) {
    const std::uint64_t nr = std::min(kGatherRows, rows - r0);
    for (std::uint64_t c0 = 0; c0 < cols; c0 += kGatherCols) run(r0, c0, nr, std::min(kGatherCols, cols - c0));
  }
}

// ---- binary arithmetic and comparisons ----------------------------------------------------------------------

// a op b with the right operand as the instruction's first source, as in the element-by-element walks: of two
// NaN operands of an addition or a product the result carries the right one's payload (see isa_loops_body.hpp).
template <class F>
inline double apply_right_first(double a, double b) noexcept {
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(F::kCode)>, BinaryArith>) {
    if constexpr (F::kCode == BinaryArith::add) {
      __asm__("addsd %[a], %[r]" : [r] "+x"(b) : [a] "x"(a));
      return b;
    } else if constexpr (F::kCode == BinaryArith::mul) {
      __asm__("mulsd %[a], %[r]" : [r] "+x"(b) : [a] "x"(a));
      return b;
    }
  }
  return F::apply(a, b);
}

// Whether the rows of an in-place broadcast map are written with cache-bypassing stores (outputs far larger
// than the caches).
struct BinaryBlockOptions {
  bool stream = false;
};

// out(r, c) = a(r, c) op b(r, c) over one plane where each input runs along the rows or repeats (stride 0) and
// out runs.
template <class F>
void binary_rows(const EwLoopKernels& loops, const RowOperand& a, const RowOperand& b, double* out,
                 std::int64_t out_rs, std::uint64_t rows, std::uint64_t cols, bool stream) noexcept {
  const RunKind ka = run_kind(a.cs);
  const RunKind kb = run_kind(b.cs);
  if (ka == RunKind::repeat && kb == RunKind::repeat) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      const double v = apply_right_first<F>(at(a, r, 0), at(b, r, 0));
      double* o = out + step(r, out_rs);
      for (std::uint64_t c = 0; c < cols; ++c) o[c] = v;
    }
    return;
  }
  const RowKinds kinds = ka == RunKind::repeat ? RowKinds::scalar_lhs
                         : kb == RunKind::repeat ? RowKinds::scalar_rhs
                                                 : RowKinds::runs;
  if constexpr (requires { binary_isa_scalar_lhs_run(F::kCode, true); }) {
    // An in-place broadcast update far larger than the caches: each row streamed past them.
    if (stream && kinds == RowKinds::scalar_lhs && b.p == out && b.rs == out_rs) {
      if (const BinaryScalarLhsFn wide = loops.arith_scalar_lhs_run(F::kCode, true)) {
        for (std::uint64_t r = 0; r < rows; ++r) wide(at(a, r, 0), out + step(r, out_rs), out + step(r, out_rs), cols);
        return;
      }
    }
    if (stream && kinds == RowKinds::scalar_rhs && a.p == out && a.rs == out_rs) {
      if (const BinaryScalarRhsFn wide = loops.arith_scalar_rhs_run(F::kCode, true)) {
        for (std::uint64_t r = 0; r < rows; ++r) wide(out + step(r, out_rs), at(b, r, 0), out + step(r, out_rs), cols);
        return;
      }
    }
  }
  if (const BinaryRowsFn fn = loops.rows_of(F::kCode, kinds)) return fn(a.p, a.rs, b.p, b.rs, out, out_rs, rows, cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    double* o = out + step(r, out_rs);
    for (std::uint64_t c = 0; c < cols; ++c) o[c] = apply_right_first<F>(at(a, r, c), at(b, r, c));
  }
}

template <class F>
void binary_block(const void* ctx, const WalkBlock& blk) noexcept {
  const EwLoopKernels& loops = kEwLoops.current();
  const bool stream = ctx != nullptr && static_cast<const BinaryBlockOptions*>(ctx)->stream;
  if (blk.out_cs == 1) {
    const bool strided = run_kind(blk.in_cs[0]) == RunKind::strided || run_kind(blk.in_cs[1]) == RunKind::strided;
    if (!strided) {
      for (std::uint64_t q = 0; q < blk.planes; ++q)
        binary_rows<F>(loops, input_plane(blk, 0, q), input_plane(blk, 1, q), output_plane(blk, q), blk.out_rs,
                       blk.rows, blk.cols, stream);
      return;
    }
    if (const BinaryTilesFn tiles = loops.tiles_of(F::kCode)) {
      const TileArgs t{{blk.in[0], blk.in[1]}, {blk.in_ps[0], blk.in_ps[1]}, {blk.in_rs[0], blk.in_rs[1]},
                       {blk.in_cs[0], blk.in_cs[1]}, blk.out, blk.out_ps, blk.out_rs, blk.planes, blk.rows, blk.cols};
      return tiles(t);
    }
  }
  for (std::uint64_t q = 0; q < blk.planes; ++q) {
    const RowOperand a = input_plane(blk, 0, q);
    const RowOperand b = input_plane(blk, 1, q);
    double* o = output_plane(blk, q);
    for (std::uint64_t r = 0; r < blk.rows; ++r)
      for (std::uint64_t c = 0; c < blk.cols; ++c)
        o[step(r, blk.out_rs) + step(c, blk.out_cs)] = apply_right_first<F>(at(a, r, c), at(b, r, c));
  }
}

// ---- unary ---------------------------------------------------------------------------------------------------

using UnaryRunLoop = void (*)(const double* in, double* out, std::uint64_t n, const UnaryParams& p) noexcept;

// Element operation K with functor F; `Loop(in, out, n, p)` is its dense run (unary_dense_loop), for the
// operations without row loops. The context is the decoded parameters.
template <UnaryKernelOp K, class F, UnaryRunLoop Loop>
void unary_block(const void* ctx, const WalkBlock& blk) noexcept {
  const UnaryParams p = *static_cast<const UnaryParams*>(ctx);
  const EwLoopKernels& loops = kEwLoops.current();
  const UnaryRowsFn rows_fn = loops.unary_rows_of(K);
  const RunKind k = run_kind(blk.in_cs[0]);
  if (blk.out_cs == 1 && k != RunKind::run) {
    if (const UnaryTilesFn tiles = loops.unary_tiles_of(K)) {
      const TileArgs t{{blk.in[0], blk.in[0]}, {blk.in_ps[0], 0}, {blk.in_rs[0], 0}, {blk.in_cs[0], 0},
                       blk.out,            blk.out_ps,          blk.out_rs,         blk.planes, blk.rows, blk.cols};
      return tiles(t, p);
    }
  }
  for (std::uint64_t q = 0; q < blk.planes; ++q) {
    const RowOperand in = input_plane(blk, 0, q);
    double* out = output_plane(blk, q);
    if (blk.out_cs == 1 && k == RunKind::run) {
      if (rows_fn) {
        rows_fn(in.p, in.rs, out, blk.out_rs, blk.rows, blk.cols, p);
      } else {
        for (std::uint64_t r = 0; r < blk.rows; ++r) Loop(in.p + step(r, in.rs), out + step(r, blk.out_rs), blk.cols, p);
      }
    } else if (blk.out_cs == 1 && rows_fn) {
      alignas(64) double s[kGatherRows * kGatherCols];
      by_gather_pieces(blk.rows, blk.cols, [&](std::uint64_t r0, std::uint64_t c0, std::uint64_t nr, std::uint64_t nc) {
        const RowOperand g = gathered(loops, in, r0, c0, nr, nc, s);
        rows_fn(g.p, g.rs, out + step(r0, blk.out_rs) + step(c0, 1), blk.out_rs, nr, nc, p);
      });
    } else {
      for (std::uint64_t r = 0; r < blk.rows; ++r)
        for (std::uint64_t c = 0; c < blk.cols; ++c) out[step(r, blk.out_rs) + step(c, blk.out_cs)] = F::apply(at(in, r, c), p);
    }
  }
}

// ---- where ---------------------------------------------------------------------------------------------------

// The selection's element formula: a condition is true when it is neither zero nor NaN.
inline double where_select(double cond, double on_true, double on_false) noexcept {
  return (cond > 0.0 || cond < 0.0) ? on_true : on_false;
}

// Inputs: condition, on_true, on_false.
void where_block(const void* ctx, const WalkBlock& blk) noexcept;

}  // namespace zuna::ew
