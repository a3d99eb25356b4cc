// The one recording step shared by every differentiable operation.
//
// A forward computes its value first and then calls `record_result` with the inputs whose grad slots decide
// recording. When the calling thread records (its `no_grad_depth` is 0, read here, once, after the value exists)
// and at least one of those inputs has a grad slot, one cell of zeros of the result's shape (no buffer until a
// gradient arrives) becomes both the result's grad slot and the node's `grad_out`, and the node keeps copies of
// the inputs (their data shares storage; grad slot and `grad_fn` are shared handles). Otherwise the result
// carries neither slot nor node and the node is never built, so an operation under no-grad pays nothing for its
// saved values. Operations with a run-time number of inputs pass a span of them; node types written as payloads
// record through node_kit.hpp.
#pragma once

#include <initializer_list>
#include <span>
#include <utility>

#include "autograd/var.hpp"

namespace orlix {

// `make_node(const TensorData& output, VarList inputs, Arc<GradCell> grad_out)` returns the node (any `Arc`
// convertible to `Arc<Node>`); it is called only when recording, and may keep a copy of `output` (the copy shares
// the result's storage).
template <class MakeNode>
Var record_result(TensorData output, std::span<const Var* const> inputs, MakeNode&& make_node) {
  if (!should_record(inputs)) return Var(std::move(output));
  Arc<GradCell> cell = new_grad_cell(output.shape());
  VarList kept;
  kept.reserve(inputs.size());
  for (const Var* v : inputs) kept.push_back(*v);
  Arc<Node> node = std::forward<MakeNode>(make_node)(std::as_const(output), std::move(kept), cell);
  return Var(std::move(output), std::move(cell), std::move(node));
}

template <class MakeNode>
Var record_result(TensorData output, std::initializer_list<const Var*> inputs, MakeNode&& make_node) {
  return record_result(std::move(output), std::span<const Var* const>(inputs.begin(), inputs.size()),
                       std::forward<MakeNode>(make_node));
}

}  // namespace orlix
