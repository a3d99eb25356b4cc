// Differentiable one-input operations and their node, `UnaryNode`.
//
// Every element-wise one-input operation is one row of the table below: its identifier (also the node's name),
// the backend code of its forward, and its backward formula. The formula column is written in the step vocabulary
// of detail/steps.hpp with g the gradient of the output, x the saved input and y the saved output; D(d) means the
// contribution g·d, C(c) the contribution c itself. Only unary.cpp expands that column. Adding an operation is
// one row here (plus a sample in the gradient-check table of the tests).
//
// Two kinds are not a single forward code: "selu" (a composite forward, see clamp_pow.hpp for its siblings) and
// "transpose_2d" (a view). They share the node and its recording.
#pragma once

#include <cstdint>
#include <string_view>

#include "autograd/ops/graph_names.hpp"
#include "ops/unary.hpp"

// X(kind, ForwardCode, formula)
#define ORLIX_UNARY_ELEMENTWISE_KINDS(X)                                        \
  X(relu, Relu, D(U(Step, x)))                                                  \
  X(sigmoid, Sigmoid, D(U(SigmoidBackward, y)))                                 \
  X(tanh, Tanh, D(U(TanhBackward, y)))                                          \
  X(gelu, Gelu, D(U(GeluBackward, x)))                                          \
  X(silu, Silu, D(U(SiluBackward, x)))                                          \
  X(softplus, Softplus, D(U(SoftplusBackward, x)))                              \
  X(mish, Mish, D(U(MishBackward, x)))                                          \
  X(elu, Elu, D(U(EluBackward, x)))                                             \
  X(gelu_tanh, GeluTanh, D(U(GeluTanhBackward, x)))                             \
  X(hardsigmoid, Hardsigmoid, D(U(HardsigmoidBackward, x)))                     \
  X(hardswish, Hardswish, D(U(HardswishBackward, x)))                           \
  X(softsign, Softsign, D(U(SoftsignBackward, x)))                              \
  X(sin, Sin, D(U(Cos, x)))                                                     \
  X(sinh, Sinh, D(U(Cosh, x)))                                                  \
  X(cosh, Cosh, D(U(Sinh, x)))                                                  \
  X(expm1, Expm1, D(U(Exp, x)))                                                 \
  X(cos, Cos, D(U(Neg, U(Sin, x))))                                             \
  X(tan, Tan, D(U(Recip, sq(U(Cos, x)))))                                       \
  X(asin, Asin, D(U(Recip, U(Sqrt, sub(k(1.0, x), sq(x))))))                    \
  X(acos, Acos, D(U(Neg, U(Recip, U(Sqrt, sub(k(1.0, x), sq(x)))))))            \
  X(atan, Atan, D(U(Recip, add(k(1.0, x), sq(x)))))                             \
  X(asinh, Asinh, D(U(Recip, U(Sqrt, add(sq(x), k(1.0, x))))))                  \
  X(acosh, Acosh, D(U(Recip, U(Sqrt, sub(sq(x), k(1.0, x))))))                  \
  X(atanh, Atanh, D(U(Recip, sub(k(1.0, x), sq(x)))))                           \
  X(log2, Log2, D(U(Recip, mul(x, k(kLn2, x)))))                                \
  X(log10, Log10, D(U(Recip, mul(x, k(kLn10, x)))))                             \
  X(log1p, Log1p, D(U(Recip, add(k(1.0, x), x))))                               \
  X(exp2, Exp2, D(mul(y, k(kLn2, y))))                                          \
  X(recip, Recip, D(U(Neg, sq(y))))                                             \
  X(erf, Erf, D(mul(U(Exp, U(Neg, sq(x))), k(kTwoOverSqrtPi, x))))              \
  X(erfc, Erfc, D(mul(U(Exp, U(Neg, sq(x))), k(-kTwoOverSqrtPi, x))))           \
  X(abs, Abs, D(sub(U(Step, x), U(Step, U(Neg, x)))))                           \
  X(neg, Neg, C(U(Neg, g)))                                                     \
  X(log, Log, C(div(g, x)))                                                     \
  X(sqrt, Sqrt, C(div(g, mul(y, k(2.0, y)))))                                   \
  X(exp, Exp, C(mul(g, y)))                                                     \
  X(sign, Sign, C(zeros_like(g)))                                               \
  X(floor, Floor, C(zeros_like(g)))                                             \
  X(ceil, Ceil, C(zeros_like(g)))                                               \
  X(round, Round, C(zeros_like(g)))                                             \
  X(trunc, Trunc, C(zeros_like(g)))

namespace orlix_autograd {

enum class UnaryKind : std::uint8_t {
#define ORLIX_X(kind, code, formula) kind,
  ORLIX_UNARY_ELEMENTWISE_KINDS(ORLIX_X)
#undef ORLIX_X
  selu,
  transpose_2d,
};

inline constexpr unsigned kUnaryKindCount = static_cast<unsigned>(UnaryKind::transpose_2d) + 1;

// The node's name ("relu", ..., "selu", "transpose_2d").
std::string_view unary_kind_name(UnaryKind kind) noexcept;
// The backend code of an element-wise kind's forward; selu and transpose_2d have none (invariant failure).
orlix_ops::UnaryOp unary_kind_forward_code(UnaryKind kind);

// The node of every one-input operation: the saved input and output (sharing the operand's and the result's
// storage), the one input and the output's cell. Immutable once made; each backward run adds again.
class UnaryNode final : public orlix::NodeBase {
 public:
  UnaryNode(UnaryKind kind, TensorData saved_input, TensorData saved_output, VarList inputs, Arc<GradCell> grad_out)
      : NodeBase(std::move(inputs), std::move(grad_out)),
        saved_input_(std::move(saved_input)),
        saved_output_(std::move(saved_output)),
        kind_(kind) {}

  std::string_view name() const noexcept override { return unary_kind_name(kind_); }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override;
  bool takes_repeating_grad() const noexcept override { return true; }

  UnaryKind kind() const noexcept { return kind_; }
  const TensorData& saved_input() const noexcept { return saved_input_; }
  const TensorData& saved_output() const noexcept { return saved_output_; }

 private:
  TensorData saved_input_;
  TensorData saved_output_;
  UnaryKind kind_;
};

// Attaches a `UnaryNode` of `kind` to `output` under the recording rule (the input's grad slot decides).
Var record_unary(UnaryKind kind, const Var& input, TensorData output);

// The element-wise forward of one kind: the backend's unary entry with the kind's code, then recording.
Var unary_forward(UnaryKind kind, const Var& input);
template <UnaryKind K>
Var unary_forward(const Var& input) {
  return unary_forward(K, input);
}

#define ORLIX_X(kind, code, formula) \
  inline Var kind(const Var& input) { return unary_forward<UnaryKind::kind>(input); }
ORLIX_UNARY_ELEMENTWISE_KINDS(ORLIX_X)
#undef ORLIX_X

// selu with scale 1.0507009873554805 and scale x alpha 1.7580993408473766: x·scale where x > 0, expm1(x)·scale·alpha
// elsewhere, each element taken from the branch it selects. Records the kind "selu".
Var selu(const Var& input);

// The input's two axes swapped, as a view sharing its storage (rank 2 only: equality-check failure
// "transpose requires 2D tensor"). The gradient flows back transposed.
Var transpose_2d(const Var& input);

}  // namespace orlix_autograd
