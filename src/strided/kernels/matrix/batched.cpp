// Stacks of independent products and the accumulating product from tensor layouts.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/failure.hpp"
#include "strided/convert.hpp"
#include "strided/kernels/matrix/detail/owned_matrix.hpp"
#include "strided/kernels/matrix/detail/packed_split.hpp"
#include "strided/kernels/matrix/detail/parallel.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace zuna {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

constexpr u64 kParallelBatches = 1024;

ZunaLayout<2> matrix_axes(const ZunaLayout<3>& l, u64 offset) {
  ZunaLayout<2> m;
  m.shape = {l.shape[1], l.shape[2]};
  m.strides = {l.strides[1], l.strides[2]};
  m.offset = offset;
  return m;
}

u64 batch_offset(u64 base, i64 stride, u64 b) {
  return static_cast<u64>(static_cast<i64>(base) + static_cast<i64>(b) * stride);
}

u64 abs64(i64 x) { return x < 0 ? static_cast<u64>(0) - static_cast<u64>(x) : static_cast<u64>(x); }

}  // namespace

namespace {

struct ItemViews {
  MatView a, b;
  MatViewMut c;
};

// A[b], B[b] and C[b], C narrowed to the storage it touches, so that items of different batches own disjoint
// slices.
ItemViews item_views(const BatchedMatmulContext& ctx, u64 b) {
  MatView av{ctx.a, ctx.a_len, ctx.a_mat};
  av.layout.offset = batch_offset(ctx.a_base, ctx.a_batch_stride, b);
  MatView bv{ctx.b, ctx.b_len, ctx.b_mat};
  bv.layout.offset = batch_offset(ctx.b_base, ctx.b_batch_stride, b);
  ZunaLayout<2> cl = ctx.c_mat;
  cl.offset = batch_offset(ctx.c_base, ctx.c_batch_stride, b);
  auto bounds = layout_offset_bounds(cl);
  if (!bounds) orlix::invariant_failure("layout physical offsets must be non-negative and fit in usize");
  const u64 lo = static_cast<u64>(bounds->first), hi = static_cast<u64>(bounds->second);
  ZunaLayout<2> narrowed = cl;
  narrowed.offset = cl.offset - lo;
  return {av, bv, MatViewMut{ctx.c + lo, hi - lo + 1, narrowed}};
}

void record_failure(const BatchedMatmulContext& ctx, ZunaError error) {
  std::lock_guard<std::mutex> guard(ctx.slot->lock);
  if (!ctx.slot->error) ctx.slot->error = std::move(error);
  ctx.stop->store(true, std::memory_order_relaxed);
}

// The items of a run below the parallel threshold when they take an axpy route (every item has the layouts of
// item 0 at other offsets, so they all take its route, and the storage test of the whole stack already covers
// each of them: when item 0 passes validation, every item does). Each item's product is then item 0's
// row-update job moved to its offsets: items that stay on the calling thread run one after another without
// routing each on its own, and items that split run as one list of packed products, the parts going on from
// one item's tiles to the next without a join per item and reusing B's packing space. Items start in batch
// order. False (nothing done) when the items take another route, or split in a way the list does not take.
bool run_items_as_one_list(const BatchedMatmulContext& ctx, u64 count) {
  const ItemViews first = item_views(ctx, 0);
  detail::AxpyJobOf of = detail::axpy_job_of(first.a, first.b, first.c);
  if (of.error) {
    // Item 0 fails as its call would, and no item after it is computed.
    record_failure(ctx, std::move(*of.error));
    return true;
  }
  if (!of.job) return false;
  const tavrel::GemmRowUpdateArgs& job0 = *of.job;
  if (of.split && !detail::splits_unpacked(job0) && !detail::packed_split_takes(count, job0.k, job0.n)) return false;
  const i64 c0 = static_cast<i64>(batch_offset(ctx.c_base, ctx.c_batch_stride, 0));
  const i64 a0 = static_cast<i64>(batch_offset(ctx.a_base, ctx.a_batch_stride, 0));
  const i64 b0 = static_cast<i64>(batch_offset(ctx.b_base, ctx.b_batch_stride, 0));
  auto job_of = [&](u64 i) {
    tavrel::GemmRowUpdateArgs g = job0;
    g.a += static_cast<i64>(batch_offset(ctx.a_base, ctx.a_batch_stride, i)) - a0;
    g.b += static_cast<i64>(batch_offset(ctx.b_base, ctx.b_batch_stride, i)) - b0;
    g.c += static_cast<i64>(batch_offset(ctx.c_base, ctx.c_batch_stride, i)) - c0;
    return g;
  };
  if (!of.split) {
    for (u64 i = 0; i < count; ++i) detail::run_axpy_job(job_of(i));
    return true;
  }
  std::vector<tavrel::GemmRowUpdateArgs> jobs;
  jobs.reserve(count);
  for (u64 i = 0; i < count; ++i) jobs.push_back(job_of(i));
  if (detail::splits_unpacked(job0)) {
    detail::run_unpacked_split(jobs.data(), jobs.size());
    return true;
  }
  return detail::run_packed_split(jobs.data(), jobs.size());
}

}  // namespace

void batched_matmul_item(const BatchedMatmulContext& ctx, u64 b) {
  if (ctx.stop->load(std::memory_order_relaxed)) return;
  const ItemViews v = item_views(ctx, b);
  auto r = matmul_into(v.a, v.b, v.c);
  if (r) return;
  record_failure(ctx, std::move(r).error());
}

Result<void> batched_matmul(const ZunaView<3>& a, const ZunaView<3>& b, const ZunaViewMut<3>& c) {
  const auto& al = a.layout;
  const auto& bl = b.layout;
  const auto& cl = c.layout;
  const u64 ba = al.shape[0], bb = bl.shape[0], bc = cl.shape[0];
  bool batches_ok;
  if (ba == bc) {
    batches_ok = bb == ba || bb == 1;
  } else if (bb == bc) {
    batches_ok = ba == 1;
  } else {
    batches_ok = ba == 1 && bb == 1;
  }
  if (!batches_ok || al.shape[2] != bl.shape[1] || al.shape[1] != cl.shape[1] || bl.shape[2] != cl.shape[2]) {
    return ZunaError::shape_mismatch(al.shape_vec(), bl.shape_vec());
  }
  if (auto r = al.check_storage_len(a.len); !r) return r;
  if (auto r = bl.check_storage_len(b.len); !r) return r;
  if (auto r = cl.check_storage_len(c.len); !r) return r;

  const i64 a_bs = ba == 1 ? 0 : al.strides[0];
  const i64 b_bs = bb == 1 ? 0 : bl.strides[0];
  const i64 c_bs = cl.strides[0];
  const u64 rows = cl.shape[1], cols = cl.shape[2];

  bool items = rows > 0 && cols > 0 && bc >= 2;
  if (items) {
    // Batches of C must not overlap: the batch stride covers one batch's whole span.
    const u64 span = abs64(cl.strides[1]) * (rows - 1) + abs64(cl.strides[2]) * (cols - 1) + 1;
    items = abs64(c_bs) >= span;
  }

  if (!items) {
    for (u64 i = 0; i < bc; ++i) {
      const MatView av{a.data, a.len, matrix_axes(al, batch_offset(al.offset, a_bs, i))};
      const MatView bv{b.data, b.len, matrix_axes(bl, batch_offset(bl.offset, b_bs, i))};
      const MatViewMut cv{c.data, c.len, matrix_axes(cl, batch_offset(cl.offset, c_bs, i))};
      if (auto r = matmul_into(av, bv, cv); !r) return r;
    }
    return {};
  }

  std::atomic<bool> stop{false};
  FirstErrorSlot slot;
  BatchedMatmulContext ctx;
  ctx.stop = &stop;
  ctx.slot = &slot;
  ctx.a = a.data;
  ctx.a_len = a.len;
  ctx.a_mat = matrix_axes(al, 0);
  ctx.a_base = al.offset;
  ctx.a_batch_stride = a_bs;
  ctx.b = b.data;
  ctx.b_len = b.len;
  ctx.b_mat = matrix_axes(bl, 0);
  ctx.b_base = bl.offset;
  ctx.b_batch_stride = b_bs;
  ctx.c = c.data;
  ctx.c_mat = matrix_axes(cl, 0);
  ctx.c_base = cl.offset;
  ctx.c_batch_stride = c_bs;

  if (bc < kParallelBatches) {
    if (!run_items_as_one_list(ctx, bc))
      for (u64 i = 0; i < bc; ++i) batched_matmul_item(ctx, i);
  } else {
    detail::for_each_item_range(bc, [&](u64 first, u64 end) {
      for (u64 i = first; i < end; ++i) batched_matmul_item(ctx, i);
    });
  }
  std::lock_guard<std::mutex> guard(slot.lock);
  if (slot.error) {
    ZunaError e = std::move(*slot.error);
    slot.error.reset();
    return e;
  }
  return {};
}

Result<void> matmul_accumulate_dispatch(const orlix::Layout& a_layout, const double* a_data, u64 a_len,
                                        const orlix::Layout& b_layout, const double* b_data, u64 b_len,
                                        const orlix::Layout& c_layout, double* c_data, u64 c_len) {
  auto al = to_zuna_layout<2>(a_layout);
  if (!al) return std::move(al).error();
  if (auto r = al->check_storage_len(a_len); !r) return r;
  auto bl = to_zuna_layout<2>(b_layout);
  if (!bl) return std::move(bl).error();
  if (auto r = bl->check_storage_len(b_len); !r) return r;
  auto cl = to_zuna_layout<2>(c_layout);
  if (!cl) return std::move(cl).error();
  if (auto r = cl->check_storage_len(c_len); !r) return r;

  const MatView a{a_data, a_len, *al};
  const MatView b{b_data, b_len, *bl};
  const MatViewMut c{c_data, c_len, *cl};
  if (is_row_major(*cl)) return route_matmul(a, b, c, true);
  if (is_col_major(*cl)) {
    return route_matmul(MatView{b_data, b_len, transpose(*bl)}, MatView{a_data, a_len, transpose(*al)},
                        MatViewMut{c_data, c_len, transpose(*cl)}, true);
  }
  // A row-major copy of C's current values takes the accumulation and goes back when it succeeded.
  detail::OwnedMatrix tmp;
  tmp.copy_of(c_data, *cl);
  if (auto r = route_matmul(a, b, tmp.view_mut(), true); !r) return r;
  detail::copy_back(tmp, c);
  return {};
}

}  // namespace zuna
