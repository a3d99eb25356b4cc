#include <string>

#include "base/failure.hpp"
#include "ops/backend.hpp"
#include "ops/detail/checked_layout.hpp"
#include "ops/detail/dense_direct.hpp"
#include "strided/convert.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"

namespace orlix_ops {

namespace {


constexpr const char* kBinaryFailed = "orlix-zuna elementwise_binary failed";

template <std::size_t N>
zuna::Result<void> run(BinaryOp op, std::span<const double> lhs, const Layout& lhs_layout, std::span<const double> rhs,
                       const Layout& rhs_layout, std::span<double> out, const Layout& out_layout) {
  auto l = detail::converted<N>(lhs_layout, lhs.size());
  if (!l) return std::move(l).error();
  auto r = detail::converted<N>(rhs_layout, rhs.size());
  if (!r) return std::move(r).error();
  auto o = detail::converted<N>(out_layout, out.size());
  if (!o) return std::move(o).error();
  // The layouts were validated above; the kernels check broadcasting (arithmetic codes), equal shapes
  // (comparisons) and output aliasing themselves. `lhs` may describe the output itself.
  return zuna::elementwise_binary_views<N>(op, zuna::ZunaView<N>{lhs.data(), lhs.size(), *l},
                                           zuna::ZunaView<N>{rhs.data(), rhs.size(), *r},
                                           zuna::ZunaViewMut<N>{out.data(), out.size(), *o});
}

// Equal shapes, both dense: the general route would validate the three layouts and end in one call of the
// contiguous slice driver over the n elements; this goes there directly, with the same driver and the same
// bits. The element count of the direct route, or 0 when the general route must run.
std::uint64_t direct_count(const TensorData& lhs, const TensorData& rhs, BinaryOp op) noexcept {
  if (zuna::is_comparison(op)) return 0;
  if (!(lhs.shape() == rhs.shape())) return 0;
  const std::uint64_t n = detail::dense_count(lhs);
  if (n == 0 || n > detail::kDirectMaxElements || detail::dense_count(rhs) != n) return 0;
  return n;
}

void direct_run(BinaryOp op, std::uint64_t n, const double* a, const double* b, double* o) {
  switch (op) {
    case BinaryOp::Add: return zuna::par_binary_slice_driver<zuna::BinaryArith::add>(n, a, b, o);
    case BinaryOp::Sub: return zuna::par_binary_slice_driver<zuna::BinaryArith::sub>(n, a, b, o);
    case BinaryOp::Mul: return zuna::par_binary_slice_driver<zuna::BinaryArith::mul>(n, a, b, o);
    default: return zuna::par_binary_slice_driver<zuna::BinaryArith::div>(n, a, b, o);
  }
}

void inplace(BinaryOp op, TensorData& target, const TensorData& other) {
  if (!(target.shape() == other.shape())) {
    auto shape = zuna::broadcast_shapes(target.shape().span(), other.shape().span());
    if (!shape) orlix::invariant_failure("Incompatible shapes for in-place operation");
    if (!orlix::same_extents(*shape, target.shape().span()))
      orlix::equality_failure("In-place operation cannot expand the shape of the target tensor",
                              orlix::format_list(*shape), orlix::format_list(target.shape()));
  }
  // A shared target buffer is copied first, so every other holder (another tensor, a value saved in a graph
  // node, `other` itself) keeps its values.
  std::span<double> mine = target.storage.make_mut();
  if (const std::uint64_t n = direct_count(target, other, op); n != 0) {
    double* t = mine.data() + target.offset();
    return direct_run(op, n, t, other.storage.as_f64().data() + other.offset(), t);
  }
  elementwise_binary(op, mine, target.layout, other.storage.as_f64(), other.layout, target.storage, target.layout);
}

}  // namespace

void elementwise_binary(BinaryOp op, std::span<const double> lhs, const Layout& lhs_layout,
                        std::span<const double> rhs, const Layout& rhs_layout, StorageRef& out,
                        const Layout& out_layout) {
  std::span<double> out_elements = out.make_mut();
  const std::size_t rank = out_layout.rank();
  if (rank == 0 || rank > zuna::kMaxRank) zuna::expect_failed(kBinaryFailed, zuna::unsupported_rank(rank));
  auto result = zuna::with_rank(rank, [&](auto n) {
    return run<decltype(n)::value>(op, lhs, lhs_layout, rhs, rhs_layout, out_elements, out_layout);
  });
  if (!result) zuna::expect_failed(kBinaryFailed, result.error());
}

TensorData broadcast_binary(const TensorData& lhs, const TensorData& rhs, BinaryOp op) {
  if (const std::uint64_t n = direct_count(lhs, rhs, op); n != 0) {
    TensorData out = TensorData::uninit(lhs.shape());
    direct_run(op, n, lhs.storage.as_f64().data() + lhs.offset(), rhs.storage.as_f64().data() + rhs.offset(),
               out.storage.make_mut().data());
    return out;
  }
  auto shape = zuna::broadcast_shapes(lhs.shape().span(), rhs.shape().span());
  if (!shape) orlix::invariant_failure("Incompatible shapes for broadcasting");
  TensorData out = TensorData::uninit(std::move(*shape));
  elementwise_binary(op, lhs.storage.as_f64(), lhs.layout, rhs.storage.as_f64(), rhs.layout, out.storage,
                     out.layout);
  return out;
}

bool binary_over_rhs(BinaryOp op, const TensorData& lhs, TensorData& rhs) {
  // An owner alone: no other tensor (and so not `lhs`) sees the buffer written over.
  if (rhs.storage.use_count() != 1 || zuna::is_comparison(op) || !(lhs.shape() == rhs.shape())) return false;
  // One operation per element: the bits do not depend on the route, so any size takes the slice driver.
  const std::uint64_t n = detail::dense_count(rhs);
  if (n == 0 || detail::dense_count(lhs) != n) return false;
  double* r = rhs.storage.make_mut().data() + rhs.offset();
  direct_run(op, n, lhs.storage.as_f64().data() + lhs.offset(), r, r);
  return true;
}

void add_inplace(TensorData& target, const TensorData& other) { inplace(BinaryOp::Add, target, other); }
void sub_inplace(TensorData& target, const TensorData& other) { inplace(BinaryOp::Sub, target, other); }
void mul_inplace(TensorData& target, const TensorData& other) { inplace(BinaryOp::Mul, target, other); }
void div_inplace(TensorData& target, const TensorData& other) { inplace(BinaryOp::Div, target, other); }

}  // namespace orlix_ops
