// The vocabulary in which forwards and backward formulas are written: every step is one whole-tensor call of a
// backend entry point and yields a new tensor, so a formula reads as the sequence of passes it costs and its
// operand order fixes its rounding. A number standing as an operand is a constant tensor of a given shape.
#pragma once

#include <span>
#include <utility>

#include "autograd/var.hpp"
#include "ops/backend.hpp"
#include "ops/unary.hpp"

namespace orlix_autograd::steps {

using orlix::Arc;
using orlix::GradCell;
using orlix::TensorData;
using orlix_ops::BinaryOp;
using orlix_ops::UnaryOp;
using orlix_ops::UnaryScalarParam;

inline TensorData un(UnaryOp op, const TensorData& t, UnaryScalarParam param = 0) {
  return orlix_ops::elementwise_unary(op, param, t);
}
inline TensorData add(const TensorData& a, const TensorData& b) { return orlix_ops::broadcast_binary(a, b, BinaryOp::Add); }
inline TensorData sub(const TensorData& a, const TensorData& b) { return orlix_ops::broadcast_binary(a, b, BinaryOp::Sub); }
inline TensorData mul(const TensorData& a, const TensorData& b) { return orlix_ops::broadcast_binary(a, b, BinaryOp::Mul); }
inline TensorData div(const TensorData& a, const TensorData& b) { return orlix_ops::broadcast_binary(a, b, BinaryOp::Div); }
// a · b where b is a fresh value the caller gives up: the product is written over it when it can be (same
// operand order, same bits), a new tensor otherwise.
inline TensorData mul(const TensorData& a, TensorData&& b) {
  if (orlix_ops::binary_over_rhs(BinaryOp::Mul, a, b)) return std::move(b);
  return orlix_ops::broadcast_binary(a, b, BinaryOp::Mul);
}

// A constant tensor of `like`'s shape.
inline TensorData k(double value, const TensorData& like) { return TensorData::full(like.shape().span(), value); }

// The first grad slot when the node has one and it is present; backwards of one input return at once otherwise.
inline GradCell* first_slot(std::span<const Arc<GradCell>> slots) noexcept {
  return slots.empty() || !slots[0] ? nullptr : slots[0].get();
}
inline GradCell* slot_at(std::span<const Arc<GradCell>> slots, std::size_t i) noexcept {
  return i < slots.size() && slots[i] ? slots[i].get() : nullptr;
}

// Contributions of negative sign are subtracted rather than negated first: one pass fewer.
inline void add_into(GradCell& slot, const TensorData& c) { slot.accumulate(c); }
inline void add_into(GradCell& slot, TensorData&& c) { slot.accumulate(std::move(c)); }
inline void sub_into(GradCell& slot, const TensorData& c) { slot.subtract(c); }

// Adds a contribution of `shape` that write(target, how) forms element by element, row-major, as it makes it
// (true when it could form it; then nothing else is to be added). Into a slot holding a dense value of that shape
// it writes value + c (GradStore::add: the bits of adding c afterwards, without a buffer for c); into a slot
// without a buffer, 0.0 + c into a new buffer (GradStore::first: what the implied zeros plus c give), which the
// slot takes as formed, without a scan. A slot holding another value, or a write that declines, leaves the
// contribution to the caller's usual steps.
template <class Write>
bool add_formed_into(GradCell& slot, const orlix::ShapeVec& shape, const Write& write) {
  if (slot.holds_buffer()) {
    bool wrote = false;
    slot.with_held_value([&](TensorData& value) {
      if (!(value.shape() == shape) || !value.layout.is_dense_row_major()) return false;
      wrote = write(value.mut_elements().subspan(value.offset(), value.numel()), orlix_ops::GradStore::add);
      return wrote;
    });
    return wrote;
  }
  TensorData fresh = TensorData::uninit(shape);
  if (!write(fresh.mut_elements(), orlix_ops::GradStore::first)) return false;
  orlix::accumulate_formed(&slot, std::move(fresh));
  return true;
}

}  // namespace orlix_autograd::steps
