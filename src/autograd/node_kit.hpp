// The node kit: how every differentiable operation beyond the element-wise ones declares and records its node.
//
// A node type is a payload: a plain struct holding what its backward needs (shapes, saved tensors, options),
// with one member
//
//     void backward(const TensorData& grad, const BackwardContext& ctx) const;
//
// that computes the contribution for each wanted input and adds it through `ctx`. `KitNode<Payload>` supplies
// the rest of `Node`: the name (a static text chosen where the node is recorded, so several node types can share
// one payload: "sum", "mean", "sum_axis" and "mean_axis" are one payload), the kept inputs and the output cell.
//
// Recording:
//
//     return record_node<ReducePayload>("sum", std::move(out), {&x}, [&](const TensorData& out) {
//       return ReducePayload{x.data.shape(), std::nullopt};
//     });
//
// follows the one recording rule (`record_result`): the value is computed first; a node is made only when the
// calling thread records and an input has a grad slot; the payload factory runs only then, so saved values that
// cost work are built only for a recorded result.
//
// Backward contract: the kit calls the payload's backward only when at least one input slot is present, unless
// the payload declares `static constexpr bool kRunsWithoutSlots = true` (nodes that check their saved values
// first). A backward computes a slot's whole contribution before adding it and never replaces a slot's tensor.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "autograd/record.hpp"
#include "autograd/var.hpp"

namespace orlix {

// What a payload's backward sees of its node: the kept inputs (in the operation's argument order) and their grad
// slots (absent where the input does not require gradients).
class BackwardContext {
 public:
  BackwardContext(std::span<const Var> inputs, std::span<const Arc<GradCell>> slots) noexcept
      : inputs_(inputs), slots_(slots) {}

  std::size_t input_count() const noexcept { return inputs_.size(); }
  const Var& input(std::size_t i) const { return inputs_[i]; }
  const TensorData& input_data(std::size_t i) const { return inputs_[i].data; }

  // True when input `i` has a grad slot to receive a contribution.
  bool wants(std::size_t i) const noexcept { return i < slots_.size() && static_cast<bool>(slots_[i]); }
  bool wants_any() const noexcept {
    for (const Arc<GradCell>& s : slots_)
      if (s) return true;
    return false;
  }
  // The slot of input `i`, or null.
  GradCell* slot(std::size_t i) const noexcept { return wants(i) ? slots_[i].get() : nullptr; }

  // Adds `contribution` into the slot of input `i` (broadcast into the slot's shape, never growing it); does
  // nothing when the slot is absent.
  void add(std::size_t i, const TensorData& contribution) const {
    if (GradCell* s = slot(i)) s->accumulate(contribution);
  }
  // The same for a contribution the caller gives up: a slot without a buffer may take it over.
  void add(std::size_t i, TensorData&& contribution) const {
    if (GradCell* s = slot(i)) s->accumulate(std::move(contribution));
  }

 private:
  std::span<const Var> inputs_;
  std::span<const Arc<GradCell>> slots_;
};

template <class P>
concept NodePayload = requires(const P& p, const TensorData& g, const BackwardContext& ctx) {
  { p.backward(g, ctx) } -> std::same_as<void>;
};

// A payload whose backward reads a gradient that repeats a few elements in place declares
// `static constexpr bool kTakesRepeatingGrad = true` (see Node::takes_repeating_grad).
template <class P>
inline constexpr bool kPayloadTakesRepeatingGrad = [] {
  if constexpr (requires { P::kTakesRepeatingGrad; }) return P::kTakesRepeatingGrad;
  return false;
}();

template <class P>
constexpr bool runs_without_slots() {
  if constexpr (requires { P::kRunsWithoutSlots; }) {
    return P::kRunsWithoutSlots;
  } else {
    return false;
  }
}

template <NodePayload Payload>
class KitNode final : public NodeBase {
 public:
  KitNode(std::string_view name, Payload payload, VarList inputs, Arc<GradCell> grad_out)
      : NodeBase(std::move(inputs), std::move(grad_out)), name_(name), payload_(std::move(payload)) {}

  std::string_view name() const noexcept override { return name_; }
  bool takes_repeating_grad() const noexcept override { return kPayloadTakesRepeatingGrad<Payload>; }

  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override {
    const BackwardContext ctx(inputs(), slots);
    if constexpr (!runs_without_slots<Payload>()) {
      if (!ctx.wants_any()) return;
    }
    payload_.backward(grad, ctx);
  }

  const Payload& payload() const noexcept { return payload_; }

 private:
  std::string_view name_;  // static text
  Payload payload_;
};

// Records a `KitNode<Payload>` named `name` on `output` under the recording rule. `make_payload(output)` is
// called only when a node is made; it may keep a copy of `output` (sharing the result's storage).
template <NodePayload Payload, class MakePayload>
Var record_node(std::string_view name, TensorData output, std::initializer_list<const Var*> inputs,
                MakePayload&& make_payload) {
  return record_result(std::move(output), inputs, [&](const TensorData& out, VarList kept, Arc<GradCell> cell) {
    return Arc<KitNode<Payload>>::make(name, std::forward<MakePayload>(make_payload)(out), std::move(kept),
                                       std::move(cell));
  });
}

// The same for operations with a run-time number of inputs (concatenation, stacking).
template <NodePayload Payload, class MakePayload>
Var record_node(std::string_view name, TensorData output, std::span<const Var* const> inputs,
                MakePayload&& make_payload) {
  return record_result(std::move(output), inputs, [&](const TensorData& out, VarList kept, Arc<GradCell> cell) {
    return Arc<KitNode<Payload>>::make(name, std::forward<MakePayload>(make_payload)(out), std::move(kept),
                                       std::move(cell));
  });
}

}  // namespace orlix
