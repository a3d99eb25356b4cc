#include "ops/matmul.hpp"

#include <algorithm>
#include <string>

#include "base/failure.hpp"
#include "ops/detail/index_util.hpp"
#include "strided/convert.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace orlix_ops {

namespace {

using detail::u64;

struct Dims {
  u64 m, k, n;
  u64 ba, bb;  // batch counts (bb is 1 when B has two axes)
  bool batched;
};

std::span<const u64> batch_axes(const orlix::TensorData& t) { return t.shape().span().first(t.rank() - 2); }

u64 batch_count(const orlix::TensorData& t, const char* failed) {
  auto count = zuna::shape_product(batch_axes(t));
  if (!count) zuna::expect_failed(failed, count.error());
  return *count;
}

// The checks both entries share, in their order: ranks, inner extents, batch counts.
Dims check_operands(const orlix::TensorData& a, const orlix::TensorData& b, const std::string& name,
                    const char* batched_failed) {
  if (a.rank() < 2)
    orlix::invariant_failure(name + ": A must be ≥ 2-D, got " + std::to_string(a.rank()) + "-D");
  if (b.rank() < 2)
    orlix::invariant_failure(name + ": B must be ≥ 2-D, got " + std::to_string(b.rank()) + "-D");
  const auto& as = a.shape();
  const auto& bs = b.shape();
  const u64 k = as[as.size() - 1];
  const u64 k2 = bs[bs.size() - 2];
  if (k != k2) {
    const std::string l = std::to_string(k), r = std::to_string(k2);
    orlix::equality_failure(name + ": inner dimension mismatch: " + l + " vs " + r, l, r);
  }
  Dims d{as[as.size() - 2], k, bs[bs.size() - 1], 1, 1, !(a.rank() == 2 && b.rank() == 2)};
  if (d.batched) {
    d.ba = batch_count(a, batched_failed);
    d.bb = b.rank() == 2 ? 1 : batch_count(b, batched_failed);
    if (d.ba != 1 && d.bb != 1 && d.ba != d.bb)
      orlix::invariant_failure(name + ": batch dimensions not broadcastable: " + std::to_string(d.ba) + " vs " +
                               std::to_string(d.bb));
  }
  return d;
}

template <std::size_t N>
zuna::Result<zuna::ZunaLayout<N>> checked_layout(const orlix::Layout& layout, u64 len) {
  auto l = zuna::to_zuna_layout<N>(layout);
  if (!l) return l;
  if (auto ok = l->check_storage_len(len); !ok) return std::move(ok).error();
  return l;
}

// [count, rows, cols] read row-major from `offset`; a single item (or a two-axis operand) repeats with stride 0.
orlix::Layout batch_layout(u64 count, u64 rows, u64 cols, u64 offset, bool two_axes) {
  return orlix::Layout(orlix::ShapeVec{count, rows, cols}, orlix::ShapeVec{two_axes ? 0 : rows * cols, cols, 1},
                       offset);
}

orlix::TensorData matmul_two_axes(const orlix::TensorData& a, const orlix::TensorData& b, const Dims& d) {
  orlix::TensorData out = orlix::TensorData::uninit(orlix::ShapeVec{d.m, d.n});
  std::span<double> c = out.storage.make_mut();
  constexpr const char* kFailed = "orlix-zuna matmul failed";
  auto al = checked_layout<2>(a.layout, a.storage.len());
  if (!al) zuna::expect_failed(kFailed, al.error());
  auto bl = checked_layout<2>(b.layout, b.storage.len());
  if (!bl) zuna::expect_failed(kFailed, bl.error());
  auto cl = checked_layout<2>(out.layout, c.size());
  if (!cl) zuna::expect_failed(kFailed, cl.error());
  zuna::matmul_into(zuna::MatView{a.storage.as_f64().data(), a.storage.len(), *al},
                    zuna::MatView{b.storage.as_f64().data(), b.storage.len(), *bl},
                    zuna::MatViewMut{c.data(), c.size(), *cl})
      .expect(kFailed);
  return out;
}

orlix::TensorData matmul_batched(const orlix::TensorData& a, const orlix::TensorData& b, const Dims& d) {
  constexpr const char* kFailed = "orlix-zuna batched matmul failed";
  const u64 count = std::max(d.ba, d.bb);
  orlix::ShapeVec shape;
  if (d.ba == 1) {
    shape = orlix::ShapeVec(b.rank() > 2 ? batch_axes(b) : batch_axes(a));
  } else if (d.bb == 1) {
    shape = orlix::ShapeVec(batch_axes(a));
  } else {
    if (!orlix::same_extents(batch_axes(a), batch_axes(b)))
      orlix::equality_failure("matmul: non-singleton batch dimensions must match exactly",
                              orlix::format_list(batch_axes(a)), orlix::format_list(batch_axes(b)));
    shape = orlix::ShapeVec(batch_axes(a));
  }
  shape.push_back(d.m);
  shape.push_back(d.n);
  orlix::TensorData out = orlix::TensorData::uninit(std::move(shape));
  std::span<double> c = out.storage.make_mut();

  auto al = checked_layout<3>(batch_layout(d.ba, d.m, d.k, a.offset(), a.rank() == 2), a.storage.len());
  if (!al) zuna::expect_failed(kFailed, al.error());
  auto bl = checked_layout<3>(batch_layout(d.bb, d.k, d.n, b.offset(), b.rank() == 2), b.storage.len());
  if (!bl) zuna::expect_failed(kFailed, bl.error());
  auto cl = checked_layout<3>(batch_layout(count, d.m, d.n, 0, false), c.size());
  if (!cl) zuna::expect_failed(kFailed, cl.error());
  // The driver checks the three shapes, picks the serial or the per-item run and spreads 1,024 items and
  // more over the executor.
  zuna::batched_matmul(zuna::ZunaView<3>{a.storage.as_f64().data(), a.storage.len(), *al},
                       zuna::ZunaView<3>{b.storage.as_f64().data(), b.storage.len(), *bl},
                       zuna::ZunaViewMut<3>{c.data(), c.size(), *cl})
      .expect(kFailed);
  return out;
}

}  // namespace

orlix::TensorData matmul(const orlix::TensorData& a, const orlix::TensorData& b) {
  const Dims d = check_operands(a, b, "matmul", "orlix-zuna batched matmul failed");
  return d.batched ? matmul_batched(a, b, d) : matmul_two_axes(a, b, d);
}

orlix::TensorData matmul_of_dense_copies(const orlix::TensorData& a, const orlix::TensorData& b) {
  const Dims d = check_operands(a, b, "matmul", "orlix-zuna batched matmul failed");
  const bool a_dense = a.layout.is_dense_row_major(), b_dense = b.layout.is_dense_row_major();
  if (!d.batched && !(a_dense && b_dense)) {
    // The output is allocated only once a route is known to read the operands as they lie.
    auto al = checked_layout<2>(a.layout, a.storage.len());
    auto bl = checked_layout<2>(b.layout, b.storage.len());
    auto cl = zuna::c_contiguous_layout<2>({d.m, d.n});
    if (al && bl && cl && zuna::reads_as_row_major_copies(*al, *bl, *cl)) {
      orlix::TensorData out = orlix::TensorData::uninit(orlix::ShapeVec{d.m, d.n});
      std::span<double> c = out.storage.make_mut();
      zuna::matmul_into_as_row_major_copies(zuna::MatView{a.storage.as_f64().data(), a.storage.len(), *al},
                                            zuna::MatView{b.storage.as_f64().data(), b.storage.len(), *bl},
                                            zuna::MatViewMut{c.data(), c.size(), *cl})
          .expect("orlix-zuna matmul failed");
      return out;
    }
  }
  const orlix::TensorData ad = a_dense ? a : a.contiguous();
  const orlix::TensorData bd = b_dense ? b : b.contiguous();
  return d.batched ? matmul_batched(ad, bd, d) : matmul_two_axes(ad, bd, d);
}

bool matmul_sums_into_zeros(const orlix::TensorData& a, const orlix::TensorData& b) {
  if (a.rank() < 2 || b.rank() < 2) return false;
  if (a.rank() == 2 && b.rank() == 2) {
    auto al = zuna::to_zuna_layout<2>(a.layout);
    auto bl = zuna::to_zuna_layout<2>(b.layout);
    return al && bl && zuna::sums_into_zeros(*al, *bl);
  }
  // Batched: every item is read dense row-major, and an item of B with two rows and two columns or more is not
  // also column-major.
  return a.shape()[a.rank() - 1] >= 2 && b.shape()[b.rank() - 1] >= 2;
}

void matmul_accumulate(const orlix::TensorData& a, const orlix::TensorData& b, orlix::TensorData& c) {
  constexpr const char* kBatchedFailed = "orlix-zuna batched_matmul_accumulate failed";
  const Dims d = check_operands(a, b, "matmul_accumulate", kBatchedFailed);
  const double* ad = a.storage.as_f64().data();
  const double* bd = b.storage.as_f64().data();
  if (!d.batched) {
    std::span<double> cd = c.storage.make_mut();
    zuna::matmul_accumulate_dispatch(a.layout, ad, a.storage.len(), b.layout, bd, b.storage.len(), c.layout,
                                     cd.data(), cd.size())
        .expect("orlix-zuna matmul_accumulate failed");
    return;
  }
  const u64 count = std::max(d.ba, d.bb);
  u64 want = 0;
  const u64 dims[] = {count, d.m, d.n};
  const bool fits = orlix::checked_product(dims, want);
  const u64 have = detail::shape_numel_checked(c.shape());
  if (!fits || have != want)
    orlix::equality_failure("matmul_accumulate: output element count must match batched product",
                            std::to_string(have), fits ? std::to_string(want) : "overflow");
  std::span<double> cd = c.storage.make_mut();
  if ((d.ba == 0 && d.bb == 1) || (d.ba == 1 && d.bb == 0))
    zuna::expect_failed(kBatchedFailed,
                        zuna::ZunaError::shape_mismatch({d.ba, d.m, d.k}, {d.bb, d.k, d.n}));
  const u64 a_step = (d.ba == 1 || a.rank() == 2) ? 0 : d.m * d.k;
  const u64 b_step = (d.bb == 1 || b.rank() == 2) ? 0 : d.k * d.n;
  const u64 c_step = d.m * d.n;
  for (u64 i = 0; i < count; ++i) {
    const orlix::Layout al(orlix::ShapeVec{d.m, d.k}, orlix::ShapeVec{d.k, 1}, a.offset() + i * a_step);
    const orlix::Layout bl(orlix::ShapeVec{d.k, d.n}, orlix::ShapeVec{d.n, 1}, b.offset() + i * b_step);
    const orlix::Layout cl(orlix::ShapeVec{d.m, d.n}, orlix::ShapeVec{d.n, 1}, c.offset() + i * c_step);
    zuna::matmul_accumulate_dispatch(al, ad, a.storage.len(), bl, bd, b.storage.len(), cl, cd.data(), cd.size())
        .expect(kBatchedFailed);
  }
}

}  // namespace orlix_ops
