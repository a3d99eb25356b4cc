// The node of every operation whose values are picked out of its input by position along one axis: "gather"
// (positions given by the caller) and "topk". Its backward adds every gradient element at the input position the
// saved index names along `dim` (the other coordinates equal); positions nothing was taken from receive 0 and
// positions taken twice add up. The index tensor is saved sharing its storage (copy-on-write keeps the values of
// the forward when the caller later writes into it).
#pragma once

#include <cstdint>

#include "autograd/node_kit.hpp"
#include "autograd/ops/graph_names.hpp"
#include "ops/shape_ops.hpp"

namespace orlix_autograd {

struct GatherPayload {
  TensorData index;  // the result's shape
  orlix::ShapeVec input_shape;
  std::uint64_t dim;
  void backward(const TensorData& grad, const orlix::BackwardContext& ctx) const {
    ctx.add(0, orlix_ops::scatter_add(TensorData::zeros(input_shape), dim, index, grad));
  }
};

}  // namespace orlix_autograd
