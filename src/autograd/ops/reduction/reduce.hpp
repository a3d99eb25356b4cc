// Reductions that record a node: the sum and the mean of all elements or along one axis (one payload,
// `ReducePayload`, recorded as "sum", "mean", "sum_axis" or "mean_axis"), the maximum and minimum along one axis
// (`AxisExtremePayload`, "max_axis" and "min_axis") and log-sum-exp, a composite of recorded steps.
//
// Whole-tensor results have shape [1]; axis results keep the reduced axis with extent 1. Axes are unsigned and
// never counted from the end.
#pragma once

#include <cstddef>
#include <optional>

#include "autograd/node_kit.hpp"
#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

using orlix::BackwardContext;
using orlix::ShapeVec;

// Every input element receives the gradient of the output element it was reduced into, times `scale` (1/N or
// 1/L) for the means. The scale is applied to the small reduced gradient before it is broadcast back, and the
// broadcast is a view: the expanded gradient is never materialised.
struct ReducePayload {
  // The spread of a repeating gradient repeats it again.
  static constexpr bool kTakesRepeatingGrad = true;
  ShapeVec input_shape;
  std::optional<TensorData> scale;  // shape [1]; absent for the sums
  void backward(const TensorData& grad, const BackwardContext& ctx) const;
};

// Each lane's gradient is shared equally among the lane's ties: the elements equal to the lane's extreme or
// within 1e-30 of it. A lane whose extreme is NaN has no tie, and all its elements receive NaN.
struct AxisExtremePayload {
  TensorData saved_input;
  TensorData saved_output;
  std::size_t axis;
  void backward(const TensorData& grad, const BackwardContext& ctx) const;
};

// Sum of all elements, shape [1] (0.0 for no elements). Records "sum".
Var sum(const Var& input);
// Mean of all elements, shape [1] (NaN for no elements, whose backward then adds nothing). Records "mean".
Var mean(const Var& input);
// Sums along `axis`, the axis kept with extent 1 ("sum_axis: axis {} out of bounds"). Records "sum_axis".
Var sum_axis(const Var& input, std::size_t axis);
// Means along `axis` ("mean_axis: axis {} out of bounds"). Records "mean_axis".
Var mean_axis(const Var& input, std::size_t axis);
// Largest / smallest element of every lane along `axis` ("max_axis: axis {} out of bounds",
// "min_axis: axis {} out of bounds"). Record "max_axis" / "min_axis".
Var max_axis(const Var& input, std::size_t axis);
Var min_axis(const Var& input, std::size_t axis);
// m + log(sum(exp(x − m))) along `axis` with m = max_axis(x), each step recorded (max_axis, sub, exp, sum_axis,
// log, add): the result's node is the "add". The maximum stays in the graph, so its two contributions cancel.
Var log_sum_exp(const Var& input, std::size_t axis);

}  // namespace orlix_autograd
