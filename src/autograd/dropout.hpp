// Dropout with a caller-seeded mask.
//
// In training, every element is multiplied by 0 (dropped) or the keep scale 1/(1 - p), the mask being drawn from
// a 64-bit xorshift generator (shifts 13, 7, 17) seeded by the caller; seed 0 stands for 1337. The generator lives
// for one call, so equal seeds, shapes and probabilities give equal masks on any thread. Outside training, or with
// p exactly 0, the input is returned as is (same data, grad slot and node). The probability is not validated
// here: callers refuse values outside [0, 1) before calling.
#pragma once

#include <cstdint>

#include "autograd/var.hpp"

namespace orlix {

// The mask of a dropout call: the input's shape, dense row-major, elements 0.0 or 1/(1 - p).
TensorData dropout_mask(const ShapeVec& shape, double p, std::uint64_t seed);

Var dropout_with_seed(const Var& input, double p, bool training, std::uint64_t seed);

// The node recorded by `dropout_with_seed`: the gradient of the output times the mask flows into the input.
class DropoutNode final : public NodeBase {
 public:
  DropoutNode(TensorData mask, VarList inputs, Arc<GradCell> grad_out)
      : NodeBase(std::move(inputs), std::move(grad_out)), mask_(std::move(mask)) {}

  std::string_view name() const noexcept override { return "dropout"; }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override;
  const TensorData& mask() const noexcept { return mask_; }

 private:
  TensorData mask_;
};

}  // namespace orlix
