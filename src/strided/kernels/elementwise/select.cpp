#include "strided/kernels/elementwise/select.hpp"

#include "strided/kernels/elementwise/detail/blocks.hpp"

namespace zuna {
namespace ew {

void where_block(const void*, const WalkBlock& blk) noexcept {
  const EwLoopKernels& loops = kEwLoops.current();
  const WhereRowsFn rows_fn = blk.out_cs == 1 ? loops.where_rows : nullptr;
  const bool gather_any = run_kind(blk.in_cs[0]) != RunKind::run || run_kind(blk.in_cs[1]) != RunKind::run ||
                          run_kind(blk.in_cs[2]) != RunKind::run;
  for (std::uint64_t q = 0; q < blk.planes; ++q) {
    const RowOperand c = input_plane(blk, 0, q);
    const RowOperand t = input_plane(blk, 1, q);
    const RowOperand f = input_plane(blk, 2, q);
    double* out = output_plane(blk, q);
    if (rows_fn && !gather_any) {
      rows_fn(c.p, c.rs, t.p, t.rs, f.p, f.rs, out, blk.out_rs, blk.rows, blk.cols);
    } else if (rows_fn) {
      alignas(64) double sc[kGatherRows * kGatherCols];
      alignas(64) double st[kGatherRows * kGatherCols];
      alignas(64) double sf[kGatherRows * kGatherCols];
      by_gather_pieces(blk.rows, blk.cols, [&](std::uint64_t r0, std::uint64_t c0, std::uint64_t nr, std::uint64_t nc) {
        const auto piece = [&](const RowOperand& o, double* s) {
          return run_kind(o.cs) == RunKind::run ? part(o, r0, c0) : gathered(loops, o, r0, c0, nr, nc, s);
        };
        const RowOperand pc = piece(c, sc);
        const RowOperand pt = piece(t, st);
        const RowOperand pf = piece(f, sf);
        rows_fn(pc.p, pc.rs, pt.p, pt.rs, pf.p, pf.rs, out + step(r0, blk.out_rs) + step(c0, 1), blk.out_rs, nr, nc);
      });
    } else {
      for (std::uint64_t r = 0; r < blk.rows; ++r)
        for (std::uint64_t k = 0; k < blk.cols; ++k)
          out[step(r, blk.out_rs) + step(k, blk.out_cs)] = where_select(at(c, r, k), at(t, r, k), at(f, r, k));
    }
  }
}

}  // namespace ew

bool select_walk(std::span<const std::uint64_t> shape, const ew::WalkOperand& cond, const ew::WalkOperand& on_true,
                 const ew::WalkOperand& on_false, double* out_data, const std::int64_t* out_strides,
                 std::uint64_t out_offset) noexcept {
  const ew::WalkOperand inputs[3] = {cond, on_true, on_false};
  ew::WalkPlan plan;
  if (!ew::plan_walk(shape, out_data, out_strides, out_offset, inputs, plan)) return false;
  ew::walk_serial(plan, &ew::where_block, nullptr);
  return true;
}

}  // namespace zuna
