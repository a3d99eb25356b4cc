// Differentiable selection under a mask: where_cond and masked_fill, with their node `MaskNode` (a saved mask,
// the inputs and the output's cell); and the pairwise extremes maximum and minimum, which select too.
#pragma once

#include <cstdint>
#include <string_view>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

enum class MaskKind : std::uint8_t { where_cond, masked_fill };

class MaskNode final : public orlix::NodeBase {
 public:
  MaskNode(MaskKind kind, TensorData mask, VarList inputs, Arc<GradCell> grad_out)
      : NodeBase(std::move(inputs), std::move(grad_out)), mask_(std::move(mask)), kind_(kind) {}

  std::string_view name() const noexcept override {
    return kind_ == MaskKind::where_cond ? "where_cond" : "masked_fill";
  }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override;

  MaskKind kind() const noexcept { return kind_; }
  const TensorData& mask() const noexcept { return mask_; }

 private:
  TensorData mask_;
  MaskKind kind_;
};

// on_true where cond is greater or less than 0, on_false where it is ±0.0 or NaN, over the broadcast of the three
// shapes ("Incompatible shapes for broadcasting"). The chosen element is taken as it is, so an infinity or NaN on
// the side not chosen does not reach the result. Records when any of the three has a grad slot; the gradient
// flows into on_true where the condition held and into on_false elsewhere, each summed back to its operand's
// shape; cond receives none.
Var where_cond(const Var& cond, const Var& on_true, const Var& on_false);

// A copy of `input` holding `value` wherever `mask` (the input's shape) is not 0.0 (NaN counts as set). The
// gradient flows into `input` except at the filled positions.
Var masked_fill(const Var& input, const TensorData& mask, double value);

// The larger (maximum) or smaller (minimum) of a and b per element, over the broadcast of the two shapes
// ("Incompatible shapes for broadcasting"). The chosen operand's element is taken as it is: b where b > a
// (maximum) or b < a (minimum), a everywhere else, so ties and a NaN in b give a and a NaN in a gives NaN. The
// gradient follows the choice, summed back to each operand's shape. Nodes "maximum" and "minimum".
Var maximum(const Var& a, const Var& b);
Var minimum(const Var& a, const Var& b);

}  // namespace orlix_autograd
