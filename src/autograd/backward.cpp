#include "autograd/backward.hpp"

#include <string>

#include "base/failure.hpp"
#include "ops/backend.hpp"

namespace orlix {

void collect_topo_order(const Arc<Node>& node, VisitedNodes& visited, NodeOrder& order) {
  if (!visited.insert(node.get()).second) return;
  struct Frame {
    Arc<Node> node;
    std::size_t next_input;
  };
  std::vector<Frame, dwellmire::StdAllocator<Frame>> stack;
  stack.push_back({node, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::span<const Var> inputs = top.node->inputs();
    if (top.next_input < inputs.size()) {
      const Var& input = inputs[top.next_input++];
      // Marked before its inputs are visited, as the recursive form does on entry.
      if (input.grad_fn && visited.insert(input.grad_fn.get()).second) stack.push_back({input.grad_fn, 0});
    } else {
      order.push_back(std::move(top.node));
      stack.pop_back();
    }
  }
}

void backward_with_seed(const Var& root, TensorData seed) {
  if (!(seed.shape() == root.data.shape()))
    invariant_failure("backward_with_seed: seed shape " + format_list(seed.shape()) + " must match tensor shape " +
                      format_list(root.data.shape()));
  VisitedNodes visited;
  NodeOrder order;
  if (root.grad_fn) collect_topo_order(root.grad_fn, visited, order);
  if (root.grad) root.grad->replace(std::move(seed));
  std::vector<Arc<GradCell>, dwellmire::StdAllocator<Arc<GradCell>>> slots;
  for (std::size_t i = order.size(); i-- > 0;) {
    Node& node = *order[i];
    bool unchanged_by_zero = false;
    const TensorData grad = node.grad_out()->snapshot(unchanged_by_zero, node.takes_repeating_grad());
    slots.clear();
    for (const Var& input : node.inputs()) slots.push_back(input.grad);
    {
      // Cells that receive this gradient passed on unchanged share it without scanning it.
      const UnchangedByZeroScope scope(unchanged_by_zero ? &grad : nullptr);
      node.backward(grad, std::span<const Arc<GradCell>>(slots.data(), slots.size()));
    }
    slots.clear();
    order[i].reset();
  }
}

TensorData unbroadcast_grad(TensorData grad, std::span<const std::uint64_t> target) {
  const std::size_t n = grad.rank();
  const std::size_t m = target.size();
  if (same_extents(grad.shape().span(), target)) return grad;
  // A broadcast with an extent 0 has an empty gradient: every sum to the operand's shape is empty, so zero.
  if (grad.numel() == 0) return TensorData::zeros(ShapeVec(target));
  const std::size_t extra = n >= m ? n - m : 0;
  // Marks are taken from the gradient's shape before any reduction.
  std::vector<bool> marked(m, false);
  for (std::size_t k = 0; k < m; ++k)
    marked[k] = extra + k < n && target[k] == 1 && grad.shape()[extra + k] > 1;
  for (std::size_t i = 0; i < extra; ++i) {
    grad = orlix_ops::sum_axis_keepdim(grad, 0);
    if (grad.rank() == 1) break;
    ShapeVec rest(std::span<const std::uint64_t>(grad.shape().data() + 1, grad.rank() - 1));
    grad = grad.reshape_slice(rest);
  }
  for (std::size_t k = 0; k < m && k < grad.rank(); ++k)
    if (marked[k]) grad = orlix_ops::sum_axis_keepdim(grad, k);
  if (same_extents(grad.shape().span(), target)) return grad;
  if (target.empty()) {
    // A rank-0 operand: the one summed element, seen without axes (the row-major reshape starts at rank 1).
    return TensorData(Layout(ShapeVec{}, ShapeVec{}, grad.offset()), grad.storage);
  }
  return grad.reshape_slice(target);
}

}  // namespace orlix
