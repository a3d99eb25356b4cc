#include "autograd/ops/unary.hpp"

#include <array>
#include <string>

#include "autograd/ops/detail/selu.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/detail/views.hpp"
#include "autograd/record.hpp"
#include "base/failure.hpp"

namespace orlix_autograd {

namespace {

using namespace steps;

constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
constexpr double kTwoOverSqrtPi = 1.1283791670955126;

constexpr std::array<std::string_view, kUnaryKindCount> kNames = {
#define ORLIX_X(kind, code, formula) #kind,
    ORLIX_UNARY_ELEMENTWISE_KINDS(ORLIX_X)
#undef ORLIX_X
    "selu",
    "transpose_2d",
};

inline TensorData sq(const TensorData& t) { return mul(t, t); }
// The zero-gradient kinds still add a zero tensor, so the slot's shape rules apply to them as to every kind
// (and a -0.0 in the slot becomes +0.0).
inline TensorData zeros_like(const TensorData& t) { return TensorData::zeros_slice(t.shape().span()); }

// The contribution of one kind, from the gradient g of the output and the saved x and y.
TensorData contribution(UnaryKind kind, const TensorData& g, const TensorData& x, const TensorData& y) {
#define U(code, t) un(UnaryOp::code, t)
#define D(d) mul(g, d)
#define C(c) c
  switch (kind) {
#define ORLIX_X(kind, code, formula) \
  case UnaryKind::kind:              \
    return formula;
    ORLIX_UNARY_ELEMENTWISE_KINDS(ORLIX_X)
#undef ORLIX_X
    case UnaryKind::selu:
      return D(detail::selu_derivative(x));
    case UnaryKind::transpose_2d:
      return C(detail::transposed_2d_view(g));
  }
#undef U
#undef D
#undef C
  orlix::invariant_failure("unary node kind out of range: " + std::to_string(static_cast<unsigned>(kind)));
}

}  // namespace

std::string_view unary_kind_name(UnaryKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

orlix_ops::UnaryOp unary_kind_forward_code(UnaryKind kind) {
  switch (kind) {
#define ORLIX_X(kind, code, formula) \
  case UnaryKind::kind:              \
    return UnaryOp::code;
    ORLIX_UNARY_ELEMENTWISE_KINDS(ORLIX_X)
#undef ORLIX_X
    default:
      break;
  }
  orlix::invariant_failure("unary node kind " + std::string(unary_kind_name(kind)) + " has no forward code");
}

void UnaryNode::backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) {
  GradCell* slot = first_slot(slots);
  if (slot == nullptr) return;
  // A fresh contribution is handed over: a slot without a buffer takes it as its value.
  add_into(*slot, contribution(kind_, grad, saved_input_, saved_output_));
}

Var record_unary(UnaryKind kind, const Var& input, TensorData output) {
  return orlix::record_result(std::move(output), {&input},
                              [&](const TensorData& out, VarList inputs, Arc<GradCell> cell) {
                                return Arc<UnaryNode>::make(kind, input.data, out, std::move(inputs),
                                                            std::move(cell));
                              });
}

Var unary_forward(UnaryKind kind, const Var& input) {
  TensorData out = un(unary_kind_forward_code(kind), input.data);
  // Without recording the result is the bare value; no node, no saved copies, no extra moves.
  if (!orlix::should_record({&input})) return Var(std::move(out));
  return record_unary(kind, input, std::move(out));
}

Var transpose_2d(const Var& input) { return record_unary(UnaryKind::transpose_2d, input, detail::transposed_2d_view(input.data)); }

}  // namespace orlix_autograd
