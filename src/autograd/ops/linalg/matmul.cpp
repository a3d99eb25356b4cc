#include "autograd/ops/linalg/matmul.hpp"

#include <numeric>
#include <string>
#include <vector>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/detail/matmul_backward.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/detail/views.hpp"
#include "base/failure.hpp"
#include "ops/backend.hpp"
#include "ops/matmul.hpp"
#include "strided/convert.hpp"

namespace orlix_autograd {

using orlix::TensorData;

namespace detail {

namespace {

std::uint64_t batch_count(const TensorData& t) {
  std::uint64_t c = 1;
  for (std::size_t i = 0; i + 2 < t.rank(); ++i) c *= t.shape()[i];
  return c;
}

TensorData reshaped(const TensorData& t, std::initializer_list<std::uint64_t> shape) {
  return t.reshape_slice(std::span<const std::uint64_t>(shape.begin(), shape.size()));
}

// Items of a batched operand as one three-axis tensor; a two-axis operand stays as it is (the backend then
// uses it for every item).
TensorData as_items(const TensorData& t) {
  if (t.rank() <= 2) return t;
  const std::size_t r = t.rank();
  return reshaped(t, {batch_count(t), t.shape()[r - 2], t.shape()[r - 1]});
}

}  // namespace

void matmul_backward(const TensorData& a, const TensorData& b, const TensorData& grad, orlix::GradCell* slot_a,
                     orlix::GradCell* slot_b) {
  if (slot_a == nullptr && slot_b == nullptr) return;
  std::optional<TensorData> ca;
  std::optional<TensorData> cb;
  // Whether each product was formed by adding into +0.0 (see `matmul_sums_into_zeros`): a cell then takes it as
  // it is, without scanning it for values that adding into its zeros would change.
  bool ca_from_zeros = false, cb_from_zeros = false;
  if (a.rank() == 2 && b.rank() == 2) {
    // Two-axis form: the backend reads strided operands, so the transposes are views.
    if (slot_b != nullptr) {
      const TensorData at = transposed_2d_view(a);
      cb = orlix_ops::matmul(at, grad);
      cb_from_zeros = orlix_ops::matmul_sums_into_zeros(at, grad);
    }
    if (slot_a != nullptr) {
      // G Bᵀ with G row-major runs straight into the slot's value through the accumulating product (no product
      // buffer, no separate pass). Into zeros that is the product's own bits; onto a value, the dot route (B
      // dense) adds each finished dot once, as `accumulate` would, and the axpy route (B a transposed view, Bᵀ
      // row-major) adds the terms one at a time. A slot without a buffer yet takes the product itself, and any
      // other layout goes the general way.
      const bool direct = grad.layout.is_dense_row_major() && slot_a->with_held_value([&](TensorData& value) {
        if (!(value.shape() == a.shape()) || !value.layout.is_dense_row_major()) return false;
        orlix_ops::matmul_accumulate(grad, transposed_2d_view(b), value);
        return true;
      });
      if (!direct) {
        const TensorData bt = transposed_2d_view(b);
        ca = orlix_ops::matmul(grad, bt);
        ca_from_zeros = orlix_ops::matmul_sums_into_zeros(grad, bt);
      }
    }
  } else {
    // Batched forms read operands dense from their offsets: the gradient is made dense, the transposes are
    // dense copies, and items are addressed as [count, rows, columns].
    const std::uint64_t ba = batch_count(a);
    const std::uint64_t bb = b.rank() > 2 ? batch_count(b) : 1;
    const std::uint64_t items = std::max(ba, bb);
    const TensorData g = as_items(grad.contiguous());
    if (slot_a != nullptr) {
      const TensorData bt = as_items(transpose_last2(b));
      TensorData full = orlix_ops::matmul(g, bt);  // [items, m, k]
      ca_from_zeros = orlix_ops::matmul_sums_into_zeros(g, bt);
      // A single A item served every output item: its gradient is the sum over them.
      if (ba != items) {
        full = orlix_ops::sum_axis_keepdim(full, 0);
        ca_from_zeros = false;
      }
      ca = full.reshape(a.shape());
    }
    if (slot_b != nullptr) {
      if (b.rank() > 2 && bb == items) {
        const TensorData at = as_items(transpose_last2(a));
        cb = orlix_ops::matmul(at, g).reshape(b.shape());  // [items, k, n]
        cb_from_zeros = orlix_ops::matmul_sums_into_zeros(at, g);
      } else {
        // One B item served every item of A: the sum over items of Aᵢᵀ Gᵢ is one product of the flattened rows.
        const std::size_t ra = a.rank();
        const std::uint64_t m = a.shape()[ra - 2];
        const std::uint64_t k = a.shape()[ra - 1];
        const std::uint64_t n = grad.shape()[grad.rank() - 1];
        const TensorData a2 = reshaped(a.contiguous(), {ba * m, k});
        const TensorData g2 = reshaped(g, {items * m, n});
        const TensorData a2t = transposed_2d_view(a2);
        cb = orlix_ops::matmul(a2t, g2).reshape(b.shape());
        cb_from_zeros = orlix_ops::matmul_sums_into_zeros(a2t, g2);
      }
    }
  }
  const auto hand_over = [](orlix::GradCell* slot, TensorData&& c, bool from_zeros) {
    if (from_zeros) return orlix::accumulate_formed(slot, std::move(c));
    slot->accumulate(std::move(c));
  };
  if (ca) hand_over(slot_a, std::move(*ca), ca_from_zeros);
  if (cb) hand_over(slot_b, std::move(*cb), cb_from_zeros);
}

}  // namespace detail

TensorData transpose_last2(const TensorData& t) {
  const std::size_t r = t.rank();
  if (r < 2)
    orlix::invariant_failure("transpose_last2: axis index out of range for a tensor of " + std::to_string(r) +
                             " axes");
  std::vector<std::uint64_t> order(r);
  std::iota(order.begin(), order.end(), 0);
  std::swap(order[r - 2], order[r - 1]);
  zuna::Result<orlix::Layout> layout = zuna::permute_layout(t.layout, order);
  if (!layout) zuna::expect_failed("orlix-zuna permute validation failed", layout.error());
  return TensorData(std::move(*layout), t.storage).contiguous();
}

orlix::Var matmul(const orlix::Var& a, const orlix::Var& b) {
  // The product of the operands' dense copies (made only where the product cannot read an operand as it
  // lies); the node keeps the operands as given (views share their buffers).
  TensorData out = orlix_ops::matmul_of_dense_copies(a.data, b.data);
  return record_binary(BinaryKind::matmul, a, b, a.data, b.data, std::move(out));
}

}  // namespace orlix_autograd
