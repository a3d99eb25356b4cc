// clamp and pow with their nodes. Both nodes keep the saved input (sharing its storage) and their scalars.
#pragma once

#include <cstdint>
#include <optional>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// Every element limited to [min, max]: an element below `min` becomes `min`, one above `max` becomes `max`
// (with min > max every element that is not NaN becomes `max`); elements inside pass unchanged, bit for bit,
// and NaN stays NaN. Records "clamp"; the gradient passes where min <= x <= max (bounds included) and where x is
// NaN, and is 0 elsewhere.
Var clamp(const Var& input, double min, double max);

// Every element raised to `exponent`. An integral exponent on a non-empty tensor is computed over the flat
// elements from the magnitude and the count's parity (exact sign handling, x^0 = 1 for every x, 0^-n = +inf):
// by repeated squaring for counts in the 32-bit signed range, by the C library's pow of |x| beyond it, so
// (-2)^(2^32) = inf and (-2)^(2^32 + 1) = -inf. Every other exponent (fractional, infinite, NaN) and an empty
// tensor go through exp(exponent x log x). Records "pow".
Var pow(const Var& input, double exponent);

// The exponent's count when pow raises by repeated squaring (an integral exponent in the 32-bit signed range).
std::optional<std::int64_t> pow_integer_count(double exponent) noexcept;

class ClampNode final : public orlix::NodeBase {
 public:
  ClampNode(TensorData saved_input, VarList inputs, Arc<GradCell> grad_out, double min, double max)
      : NodeBase(std::move(inputs), std::move(grad_out)), saved_input_(std::move(saved_input)), min_(min), max_(max) {}
  std::string_view name() const noexcept override { return "clamp"; }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override;
  const TensorData& saved_input() const noexcept { return saved_input_; }

 private:
  TensorData saved_input_;
  double min_;
  double max_;
};

class PowNode final : public orlix::NodeBase {
 public:
  PowNode(TensorData saved_input, VarList inputs, Arc<GradCell> grad_out, double exponent)
      : NodeBase(std::move(inputs), std::move(grad_out)), saved_input_(std::move(saved_input)), exponent_(exponent) {}
  std::string_view name() const noexcept override { return "pow"; }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override;
  const TensorData& saved_input() const noexcept { return saved_input_; }
  double exponent() const noexcept { return exponent_; }

 private:
  TensorData saved_input_;
  double exponent_;
};

}  // namespace orlix_autograd
