// The differentiable arithmetic operators, remainder and the matrix product share one node, `BinaryNode`: both
// saved operands (sharing the operands' storage), their shapes, the two inputs (left first) and the output's
// cell. Each input's contribution is computed only when that input has a grad slot, and is summed back to the
// input's own shape (`unbroadcast_grad`) when the forward broadcast it. All contributions of a node are computed
// before any is added, so a node that fails adds nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

using orlix::ShapeVec;

enum class BinaryKind : std::uint8_t { add, sub, mul, div, remainder, matmul };

std::string_view binary_kind_name(BinaryKind kind) noexcept;

class BinaryNode final : public orlix::NodeBase {
 public:
  BinaryNode(BinaryKind kind, TensorData saved_lhs, TensorData saved_rhs, ShapeVec lhs_shape, ShapeVec rhs_shape,
             VarList inputs, Arc<GradCell> grad_out)
      : NodeBase(std::move(inputs), std::move(grad_out)),
        saved_lhs_(std::move(saved_lhs)),
        saved_rhs_(std::move(saved_rhs)),
        lhs_shape_(std::move(lhs_shape)),
        rhs_shape_(std::move(rhs_shape)),
        kind_(kind) {}

  std::string_view name() const noexcept override { return binary_kind_name(kind_); }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override;
  // The element-wise kinds read a repeating gradient in place; the matrix product wants it dense.
  bool takes_repeating_grad() const noexcept override { return kind_ != BinaryKind::matmul; }

  BinaryKind kind() const noexcept { return kind_; }
  const TensorData& saved_lhs() const noexcept { return saved_lhs_; }
  const TensorData& saved_rhs() const noexcept { return saved_rhs_; }
  const ShapeVec& lhs_shape() const noexcept { return lhs_shape_; }
  const ShapeVec& rhs_shape() const noexcept { return rhs_shape_; }

 private:
  TensorData saved_lhs_;
  TensorData saved_rhs_;
  ShapeVec lhs_shape_;
  ShapeVec rhs_shape_;
  BinaryKind kind_;
};

// Attaches a `BinaryNode` to `output` when recording and either operand has a grad slot; the node saves
// `saved_lhs` and `saved_rhs` (the operands' values, or forms of them the backward can use directly) and keeps
// both `Var`s.
Var record_binary(BinaryKind kind, const Var& lhs, const Var& rhs, TensorData saved_lhs, TensorData saved_rhs,
                  TensorData output);

// Element-wise with broadcasting ("Incompatible shapes for broadcasting").
Var add(const Var& lhs, const Var& rhs);
Var sub(const Var& lhs, const Var& rhs);
Var mul(const Var& lhs, const Var& rhs);
Var div(const Var& lhs, const Var& rhs);
// a - floor(a / b) x b: the result takes the divisor's sign.
Var remainder(const Var& lhs, const Var& rhs);

}  // namespace orlix_autograd
