// The loss node family: one payload shared by every loss that reduces to a one-element mean, and the helpers
// its forwards share (dense reads, the failures of their checks, the parallel row walk).
//
// A loss is a rule: a struct holding what the forward saved (differences, probabilities, factors, labels) and
// answering three questions for the shared payload:
//
//     double divisor() const;                          // g is divided by this once: n, N, N*C, or 1
//     const ShapeVec& grad_shape(std::size_t slot) const;
//     void gradient(std::size_t slot, double s, std::span<double> out) const;   // s = g / divisor
//
// `LossPayload<Rule>::backward` reads the one-element upstream gradient g, computes s = g / divisor() once, and
// serves the inputs in order (the prediction first, then the target when the loss differentiates it): for each
// input with a grad slot it builds a new tensor of grad_shape(slot), lets the rule write it, and adds it into the
// slot. A rule that writes every element of `out` declares `static constexpr bool kWritesEvery = true`; the
// others are given a zero-filled buffer. Which operands are inputs is decided where the node is recorded: the
// kept inputs are exactly the operands the loss differentiates, so an operand that never receives a gradient
// (a Huber target, class labels, lengths) neither triggers recording nor owns a slot.
//
// The row-wise comparisons (pairwise distance, cosine similarity) give one value per row rather than a mean;
// they share `RowFactorPayload`, whose saved factors are scaled row by row by the upstream gradient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "autograd/node_kit.hpp"
#include "autograd/ops/graph_names.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_autograd::loss {

using orlix::BackwardContext;
using orlix::ShapeVec;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using Values = std::vector<double>;

// ---- the upstream gradient ------------------------------------------------------------------------------------

// The single element of a loss result's gradient (read in place when dense with offset 0, else from a dense
// copy). Any other element count is an internal failure: a loss result and its cell always have shape [1].
double upstream_scalar(const TensorData& grad);

// A new tensor of `shape` whose elements the caller is about to write: zero-filled unless `writes_every`.
TensorData gradient_buffer(const ShapeVec& shape, bool writes_every);

template <class Rule>
constexpr bool writes_every() {
  if constexpr (requires { Rule::kWritesEvery; }) {
    return Rule::kWritesEvery;
  } else {
    return false;
  }
}

template <class Rule>
struct LossPayload {
  Rule rule;

  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    const double s = upstream_scalar(grad) / rule.divisor();
    for (std::size_t slot = 0; slot < ctx.input_count(); ++slot) {
      if (!ctx.wants(slot)) continue;
      TensorData out = gradient_buffer(rule.grad_shape(slot), writes_every<Rule>());
      rule.gradient(slot, s, out.storage.make_mut());
      ctx.add(slot, out);
    }
  }
};

// Records a loss result: the one-element tensor holding `value`, and, when the calling thread records and one
// of `inputs` has a grad slot, the node `name` whose rule `make_rule()` builds (called only then).
template <class Rule, class MakeRule>
Var record_loss(std::string_view name, double value, std::initializer_list<const Var*> inputs, MakeRule&& make_rule) {
  return orlix::record_node<LossPayload<Rule>>(name, TensorData::from_vec_1d(1, std::span<const double>(&value, 1)),
                                               inputs, [&](const TensorData&) {
                                                 return LossPayload<Rule>{std::forward<MakeRule>(make_rule)()};
                                               });
}

// ---- the row-wise comparisons ---------------------------------------------------------------------------------

// Result i of a [N]-shaped comparison of two [N, D] operands has the derivative factors1[i, j] with respect to
// x1[i, j] and factors2[i, j] with respect to x2[i, j]; when factors2 is empty the second operand's factor is
// the negated first (a function of x1 - x2).
struct RowFactorPayload {
  ShapeVec shape;  // [N, D]
  Values factors1;
  Values factors2;
  u64 rows = 0;
  u64 cols = 0;
  void backward(const TensorData& grad, const BackwardContext& ctx) const;
};

// ---- reading operands -----------------------------------------------------------------------------------------

// An operand's elements in row-major order: the tensor's own when dense with offset 0, else a dense copy.
struct Dense {
  TensorData data;
  std::span<const double> values;
  explicit Dense(const TensorData& t);
  // The first n values; a range failure when the operand has fewer.
  std::span<const double> first(u64 n) const;
};

// ---- failures of the forwards' checks -------------------------------------------------------------------------

// An equality check with its own text: "assertion `left == right` failed: <text>" and both values.
[[noreturn]] void unequal(std::string_view text, u64 left, u64 right);
[[noreturn]] void unequal_shapes(std::string_view text, const ShapeVec& left, const ShapeVec& right);
// An equality check without a text of its own.
[[noreturn]] void unequal_plain(u64 left, u64 right);
// "index out of bounds: the len is {len} but the index is {index}".
[[noreturn]] void index_failure(u64 len, u64 index);
// "range end index {end} out of range for slice of length {len}".
[[noreturn]] void range_failure(u64 end, u64 len);
// A plain failure of the call with `text`.
[[noreturn]] void fail(std::string text);

// The extent of `axis`, or the index failure (length rank, index axis) when the shape has fewer axes.
u64 extent(const ShapeVec& shape, std::size_t axis);
// Product of the extents (1 for none).
u64 element_count(const ShapeVec& shape);

// ---- parallel row walk ----------------------------------------------------------------------------------------

// fn(start, end) over [0, rows) in chunks of about `grain_elements / row_len` rows: serially when the work is
// small, else over the task runtime (or on the calling thread when the runtime refuses the work, as after
// shutdown). fn must not fail (every check runs before), writes only its own rows, and any sum whose order the
// loss fixes is taken afterwards on the calling thread.
void for_row_chunks(u64 rows, u64 row_len, void (*fn)(const void*, u64, u64), const void* ctx);

template <class Fn>
void for_rows(u64 rows, u64 row_len, const Fn& fn) {
  for_row_chunks(
      rows, row_len, [](const void* c, u64 start, u64 end) { (*static_cast<const Fn*>(c))(start, end); }, &fn);
}

// Sum of `terms` from 0.0, one at a time in index order.
double ordered_sum(std::span<const double> terms);

}  // namespace orlix_autograd::loss
