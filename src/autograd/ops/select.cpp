#include "autograd/ops/select.hpp"

#include <optional>

#include "autograd/backward.hpp"
#include "autograd/node_kit.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/record.hpp"
#include "base/failure.hpp"
#include "ops/shape_ops.hpp"
#include "strided/convert.hpp"

namespace orlix_autograd {

namespace {

using namespace steps;
using orlix::unbroadcast_grad;

orlix::ShapeVec broadcast_or_fail(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  zuna::Result<orlix::ShapeVec> s = zuna::broadcast_shapes(a, b);
  if (!s) orlix::invariant_failure("Incompatible shapes for broadcasting");
  return std::move(*s);
}

TensorData expanded(const TensorData& t, const orlix::ShapeVec& shape) {
  if (t.shape() == shape) return t;
  return t.broadcast_to(shape);
}

}  // namespace

Var where_cond(const Var& cond, const Var& on_true, const Var& on_false) {
  // A condition the element-wise steps refuse (rank 0 or above 6) fails there first, before any broadcast; the
  // step itself raises the failure.
  if (cond.data.rank() == 0 || cond.data.rank() > 6) (void)un(UnaryOp::Step, cond.data);
  const orlix::ShapeVec shape =
      broadcast_or_fail(broadcast_or_fail(cond.data.shape().span(), on_true.data.shape().span()).span(),
                        on_false.data.shape().span());
  TensorData out = orlix_ops::where_cond(expanded(cond.data, shape), expanded(on_true.data, shape),
                                         expanded(on_false.data, shape));
  return orlix::record_result(std::move(out), {&cond, &on_true, &on_false},
                              [&](const TensorData&, VarList inputs, Arc<GradCell> cell) {
                                // The mask the backward needs, made only for a recorded result: 1.0 where cond
                                // is greater or less than 0, 0.0 at ±0.0 and NaN.
                                const TensorData a = un(UnaryOp::Step, cond.data);
                                const TensorData b = un(UnaryOp::Step, un(UnaryOp::Neg, cond.data));
                                return Arc<MaskNode>::make(MaskKind::where_cond, add(a, b), std::move(inputs),
                                                           std::move(cell));
                              });
}

Var masked_fill(const Var& input, const TensorData& mask, double value) {
  TensorData out = orlix_ops::masked_fill(input.data, mask, value);
  return orlix::record_result(std::move(out), {&input}, [&](const TensorData&, VarList inputs, Arc<GradCell> cell) {
    return Arc<MaskNode>::make(MaskKind::masked_fill, mask, std::move(inputs), std::move(cell));
  });
}

void MaskNode::backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) {
  if (kind_ == MaskKind::masked_fill) {
    GradCell* slot = first_slot(slots);
    if (slot == nullptr) return;
    add_into(*slot, orlix_ops::masked_fill(grad, mask_, 0.0));
    return;
  }
  GradCell* t_slot = slot_at(slots, 1);
  GradCell* f_slot = slot_at(slots, 2);
  std::optional<TensorData> ct;
  std::optional<TensorData> cf;
  // The operands may have been broadcast in the forward: each contribution is summed back to its own shape.
  if (t_slot != nullptr) ct = unbroadcast_grad(mul(grad, mask_), inputs()[1].data.shape().span());
  if (f_slot != nullptr) {
    const TensorData inv = sub(k(1.0, mask_), mask_);
    cf = unbroadcast_grad(mul(grad, inv), inputs()[2].data.shape().span());
  }
  if (ct) add_into(*t_slot, *ct);
  if (cf) add_into(*f_slot, *cf);
}

namespace {

// Where the mask is set the gradient goes to b, elsewhere to a; each part is summed back to its operand's shape.
struct ExtremePayload {
  TensorData picks_b;  // 1.0 where the result is b's element, of the result's shape

  void backward(const TensorData& g, const orlix::BackwardContext& ctx) const {
    std::optional<TensorData> ga;
    std::optional<TensorData> gb;
    if (ctx.wants(0)) ga = unbroadcast_grad(orlix_ops::masked_fill(g, picks_b, 0.0), ctx.input_data(0).shape().span());
    if (ctx.wants(1)) {
      const TensorData zero = k(0.0, g);
      gb = unbroadcast_grad(orlix_ops::where_cond(picks_b, g, zero), ctx.input_data(1).shape().span());
    }
    if (ga) ctx.add(0, *ga);
    if (gb) ctx.add(1, *gb);
  }
};

Var extreme(const Var& a, const Var& b, BinaryOp b_wins, std::string_view name) {
  // The comparison takes operands of one shape: both are seen stretched to the broadcast shape first.
  const orlix::ShapeVec shape = broadcast_or_fail(a.data.shape().span(), b.data.shape().span());
  const TensorData bx = expanded(b.data, shape);
  const TensorData ax = expanded(a.data, shape);
  TensorData m = orlix_ops::broadcast_binary(bx, ax, b_wins);
  TensorData out = orlix_ops::where_cond(m, bx, ax);
  return orlix::record_node<ExtremePayload>(name, std::move(out), {&a, &b},
                                            [&](const TensorData&) { return ExtremePayload{std::move(m)}; });
}

}  // namespace

Var maximum(const Var& a, const Var& b) { return extreme(a, b, BinaryOp::Gt, "maximum"); }
Var minimum(const Var& a, const Var& b) { return extreme(a, b, BinaryOp::Lt, "minimum"); }

}  // namespace orlix_autograd
