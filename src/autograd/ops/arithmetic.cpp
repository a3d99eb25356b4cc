#include "autograd/ops/arithmetic.hpp"

#include <array>
#include <optional>

#include "autograd/backward.hpp"
#include "autograd/ops/detail/matmul_backward.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/record.hpp"

namespace orlix_autograd {

namespace {

using namespace steps;
using orlix::unbroadcast_grad;

constexpr std::array<std::string_view, 6> kNames = {"add", "sub", "mul", "div", "remainder", "matmul"};

Var arithmetic(BinaryKind kind, BinaryOp op, const Var& lhs, const Var& rhs) {
  TensorData out = orlix_ops::broadcast_binary(lhs.data, rhs.data, op);
  // Without recording the node is never built, so the saved copies of the inputs are not made either.
  if (!orlix::should_record({&lhs, &rhs})) return Var(std::move(out));
  return record_binary(kind, lhs, rhs, lhs.data, rhs.data, std::move(out));
}

}  // namespace

std::string_view binary_kind_name(BinaryKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

Var record_binary(BinaryKind kind, const Var& lhs, const Var& rhs, TensorData saved_lhs, TensorData saved_rhs,
                  TensorData output) {
  return orlix::record_result(std::move(output), {&lhs, &rhs},
                              [&](const TensorData&, VarList inputs, Arc<GradCell> cell) {
                                return Arc<BinaryNode>::make(kind, std::move(saved_lhs), std::move(saved_rhs),
                                                             lhs.data.shape(), rhs.data.shape(), std::move(inputs),
                                                             std::move(cell));
                              });
}

void BinaryNode::backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) {
  if (kind_ == BinaryKind::matmul) {
    detail::matmul_backward(saved_lhs_, saved_rhs_, grad, slot_at(slots, 0), slot_at(slots, 1));
    return;
  }
  GradCell* left = slot_at(slots, 0);
  GradCell* right = slot_at(slots, 1);
  const TensorData& g = grad;
  const TensorData& a = saved_lhs_;
  const TensorData& b = saved_rhs_;
  // A product whose operands and result all have the input's shape: g · b formed straight into the slot.
  const auto product_into = [&](GradCell* slot, const TensorData& other, const orlix::ShapeVec& shape) {
    return kind_ == BinaryKind::mul && slot != nullptr && g.shape() == shape && other.shape() == shape &&
           add_formed_into(*slot, shape, [&](std::span<double> target, orlix_ops::GradStore how) {
             return orlix_ops::product_into(g, other, target, how);
           });
  };
  if (product_into(left, b, lhs_shape_)) left = nullptr;
  if (product_into(right, a, rhs_shape_)) right = nullptr;
  std::optional<TensorData> cl;
  std::optional<TensorData> cr;
  if (left != nullptr) {
    switch (kind_) {
      case BinaryKind::mul: cl = unbroadcast_grad(mul(g, b), lhs_shape_.span()); break;
      case BinaryKind::div: cl = unbroadcast_grad(div(g, b), lhs_shape_.span()); break;
      // add, sub, remainder: g itself (shared, not copied)
      default: cl = unbroadcast_grad(g, lhs_shape_.span()); break;
    }
  }
  if (right != nullptr) {
    switch (kind_) {
      case BinaryKind::mul: cr = unbroadcast_grad(mul(g, a), rhs_shape_.span()); break;
      case BinaryKind::div: {
        // b² first, then g·a divided by it; no reciprocal is formed.
        const TensorData t1 = mul(b, b);
        const TensorData t2 = mul(g, a);
        cr = unbroadcast_grad(div(t2, t1), rhs_shape_.span());
        break;
      }
      case BinaryKind::remainder: {
        const TensorData f = un(UnaryOp::Floor, div(a, b));
        cr = unbroadcast_grad(mul(g, f), rhs_shape_.span());
        break;
      }
      default: cr = unbroadcast_grad(g, rhs_shape_.span()); break;  // add, sub
    }
  }
  if (cl) add_into(*left, std::move(*cl));
  if (cr) {
    if (kind_ == BinaryKind::add || kind_ == BinaryKind::mul)
      add_into(*right, std::move(*cr));
    else
      sub_into(*right, *cr);  // sub, div, remainder: the right input's derivative has negative sign
  }
}

Var add(const Var& lhs, const Var& rhs) { return arithmetic(BinaryKind::add, BinaryOp::Add, lhs, rhs); }
Var sub(const Var& lhs, const Var& rhs) { return arithmetic(BinaryKind::sub, BinaryOp::Sub, lhs, rhs); }
Var mul(const Var& lhs, const Var& rhs) { return arithmetic(BinaryKind::mul, BinaryOp::Mul, lhs, rhs); }
Var div(const Var& lhs, const Var& rhs) { return arithmetic(BinaryKind::div, BinaryOp::Div, lhs, rhs); }

Var remainder(const Var& lhs, const Var& rhs) {
  const TensorData& a = lhs.data;
  const TensorData& b = rhs.data;
  const TensorData f = un(UnaryOp::Floor, steps::div(a, b));
  TensorData out = steps::sub(a, steps::mul(f, b));
  return record_binary(BinaryKind::remainder, lhs, rhs, a, b, std::move(out));
}

}  // namespace orlix_autograd
