// Activations with scalar parameters and their node, `ScalarParamNode`.
//
// A creator computes the value with one forward code and its parameters, then records a node that keeps the
// saved input (sharing its storage) and the same parameters; the backward runs the kind's backward code on the
// saved input with them and multiplies the gradient by it. One row per kind:
// X(kind, ForwardCode, BackwardCode).
#pragma once

#include <cstdint>
#include <string_view>

#include "autograd/ops/graph_names.hpp"
#include "ops/unary.hpp"

#define ORLIX_SCALAR_PARAM_KINDS(X)                     \
  X(celu, Celu, CeluBackward)                           \
  X(hardtanh, Hardtanh, HardtanhBackward)               \
  X(threshold, Threshold, ThresholdBackward)            \
  X(hardshrink, Hardshrink, HardshrinkBackward)         \
  X(softshrink, Softshrink, SoftshrinkBackward)         \
  X(leaky_relu, LeakyRelu, LeakyReluBackward)

namespace orlix_autograd {

using orlix_ops::UnaryScalarParam;

enum class ScalarParamKind : std::uint8_t {
#define ORLIX_X(kind, fwd, bwd) kind,
  ORLIX_SCALAR_PARAM_KINDS(ORLIX_X)
#undef ORLIX_X
};

std::string_view scalar_param_kind_name(ScalarParamKind kind) noexcept;

class ScalarParamNode final : public orlix::NodeBase {
 public:
  ScalarParamNode(ScalarParamKind kind, TensorData saved_input, VarList inputs, Arc<GradCell> grad_out,
                  UnaryScalarParam param)
      : NodeBase(std::move(inputs), std::move(grad_out)), saved_input_(std::move(saved_input)), param_(param),
        kind_(kind) {}

  std::string_view name() const noexcept override { return scalar_param_kind_name(kind_); }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override;

  ScalarParamKind kind() const noexcept { return kind_; }
  UnaryScalarParam param() const noexcept { return param_; }
  const TensorData& saved_input() const noexcept { return saved_input_; }

 private:
  TensorData saved_input_;
  UnaryScalarParam param_;
  ScalarParamKind kind_;
};

// The forward of a kind with already packed parameters, then recording (the input's grad slot decides).
Var scalar_param_forward(ScalarParamKind kind, const Var& input, UnaryScalarParam param);

// The creators, each packing its parameters as its kernels read them, as given: celu, hardshrink, softshrink and
// leaky_relu keep one 64-bit float; hardtanh and threshold keep two, the first being min_val or threshold.
Var celu(const Var& input, double alpha);
Var hardtanh(const Var& input, double min_val, double max_val);
Var threshold(const Var& input, double threshold, double value);
Var hardshrink(const Var& input, double lambd);
Var softshrink(const Var& input, double lambd);
Var leaky_relu(const Var& input, double negative_slope);

}  // namespace orlix_autograd
