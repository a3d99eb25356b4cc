#include <string>

#include "base/failure.hpp"
#include "ops/backend.hpp"
#include "tensor/detail/zuna_bridge.hpp"

namespace orlix_ops {

namespace {

using orlix::detail::FixedLayout;
using zuna::ZunaError;

constexpr const char* kBinaryFailed = "orlix-zuna elementwise_binary failed";

bool is_comparison(BinaryOp op) { return static_cast<std::uint8_t>(op) >= 4; }

double apply(BinaryOp op, double a, double b) {
  switch (op) {
    case BinaryOp::Add: return a + b;
    case BinaryOp::Sub: return a - b;
    case BinaryOp::Mul: return a * b;
    case BinaryOp::Div: return a / b;
    case BinaryOp::Eq: return a == b ? 1.0 : 0.0;
    case BinaryOp::Ne: return a != b ? 1.0 : 0.0;
    case BinaryOp::Lt: return a < b ? 1.0 : 0.0;
    case BinaryOp::Gt: return b < a ? 1.0 : 0.0;
    case BinaryOp::Le: return a <= b ? 1.0 : 0.0;
    case BinaryOp::Ge: return b <= a ? 1.0 : 0.0;
  }
  __builtin_unreachable();
}

zuna::Result<FixedLayout> converted(const Layout& layout, std::size_t rank, std::uint64_t len) {
  auto c = orlix::detail::to_fixed_rank(layout, rank);
  if (!c) return c;
  if (auto ok = zuna::check_storage_len(c->shape_span(), c->stride_span(), c->offset, len); !ok)
    return std::move(ok).error();
  return c;
}

// Operand strides seen from the output's shape: stride 0 on the axes the operand repeats.
zuna::Result<FixedLayout> widened(const FixedLayout& operand, const FixedLayout& out, BinaryOp op) {
  FixedLayout w = operand;
  for (std::size_t k = 0; k < out.rank; ++k) {
    if (operand.shape[k] == out.shape[k]) continue;
    if (is_comparison(op)) return ZunaError::shape_mismatch(operand.sizes(), out.sizes());
    if (operand.shape[k] != 1) return ZunaError::incompatible_broadcast(operand.sizes(), out.sizes());
    w.strides[k] = 0;
    w.shape[k] = out.shape[k];
  }
  return w;
}

zuna::Result<void> run(BinaryOp op, std::span<const double> lhs, const Layout& lhs_layout,
                       std::span<const double> rhs, const Layout& rhs_layout, std::span<double> out,
                       const Layout& out_layout) {
  const std::size_t r = out_layout.rank();
  if (r == 0 || r > zuna::kMaxRank)
    return ZunaError::storage_error("orlix-zuna dispatch supports rank 1..=" + std::to_string(zuna::kMaxRank) +
                                    ", got " + std::to_string(r));
  auto l = converted(lhs_layout, r, lhs.size());
  if (!l) return std::move(l).error();
  auto rr = converted(rhs_layout, r, rhs.size());
  if (!rr) return std::move(rr).error();
  auto o = converted(out_layout, r, out.size());
  if (!o) return std::move(o).error();
  auto lw = widened(*l, *o, op);
  if (!lw) return std::move(lw).error();
  auto rw = widened(*rr, *o, op);
  if (!rw) return std::move(rw).error();
  bool empty = false;
  for (std::size_t k = 0; k < r; ++k) empty = empty || o->shape[k] == 0;
  if (empty) return {};
  for (std::size_t k = 0; k < r; ++k) {
    if (o->shape[k] >= 2 && o->strides[k] == 0)
      return ZunaError::storage_error(is_comparison(op) ? "zip mutable output layout must not contain zero-stride aliasing"
                                                        : "binary output layout must not contain zero-stride aliasing");
  }
  // Odometer over the output's logical indices, last axis fastest; every position is inside validated bounds.
  std::array<std::uint64_t, zuna::kMaxRank> index{};
  std::int64_t pl = static_cast<std::int64_t>(lw->offset);
  std::int64_t pr = static_cast<std::int64_t>(rw->offset);
  std::int64_t po = static_cast<std::int64_t>(o->offset);
  for (;;) {
    out[po] = apply(op, lhs[pl], rhs[pr]);
    std::size_t k = r;
    for (; k-- > 0;) {
      if (++index[k] < o->shape[k]) {
        pl += lw->strides[k];
        pr += rw->strides[k];
        po += o->strides[k];
        break;
      }
      index[k] = 0;
      const auto back = static_cast<std::int64_t>(o->shape[k] - 1);
      pl -= back * lw->strides[k];
      pr -= back * rw->strides[k];
      po -= back * o->strides[k];
    }
    if (k == static_cast<std::size_t>(-1)) break;
  }
  return {};
}

void inplace(BinaryOp op, TensorData& target, const TensorData& other) {
  if (!(target.shape() == other.shape())) {
    auto shape = orlix::detail::broadcast_shapes(target.shape().span(), other.shape().span());
    if (!shape) orlix::invariant_failure("Incompatible shapes for in-place operation");
    if (!orlix::same_extents(*shape, target.shape().span()))
      orlix::equality_failure("In-place operation cannot expand the shape of the target tensor",
                              orlix::format_list(*shape), orlix::format_list(target.shape()));
  }
  // A shared target buffer is copied first, so every other holder (another tensor, a value saved in a graph
  // node, `other` itself) keeps its values.
  std::span<double> mine = target.storage.make_mut();
  elementwise_binary(op, mine, target.layout, other.storage.as_f64(), other.layout, target.storage, target.layout);
}

}  // namespace

void elementwise_binary(BinaryOp op, std::span<const double> lhs, const Layout& lhs_layout,
                        std::span<const double> rhs, const Layout& rhs_layout, StorageRef& out,
                        const Layout& out_layout) {
  std::span<double> out_elements = out.make_mut();
  auto result = run(op, lhs, lhs_layout, rhs, rhs_layout, out_elements, out_layout);
  if (!result) zuna::expect_failed(kBinaryFailed, result.error());
}

TensorData broadcast_binary(const TensorData& lhs, const TensorData& rhs, BinaryOp op) {
  auto shape = orlix::detail::broadcast_shapes(lhs.shape().span(), rhs.shape().span());
  if (!shape) orlix::invariant_failure("Incompatible shapes for broadcasting");
  TensorData out = TensorData::uninit(orlix::ShapeVec(*shape));
  elementwise_binary(op, lhs.storage.as_f64(), lhs.layout, rhs.storage.as_f64(), rhs.layout, out.storage,
                     out.layout);
  return out;
}

void add_inplace(TensorData& target, const TensorData& other) { inplace(BinaryOp::Add, target, other); }
void sub_inplace(TensorData& target, const TensorData& other) { inplace(BinaryOp::Sub, target, other); }
void mul_inplace(TensorData& target, const TensorData& other) { inplace(BinaryOp::Mul, target, other); }
void div_inplace(TensorData& target, const TensorData& other) { inplace(BinaryOp::Div, target, other); }

}  // namespace orlix_ops
