#include "autograd/ops/activation/scalar_param.hpp"

#include <array>

#include "autograd/ops/detail/steps.hpp"
#include "autograd/record.hpp"

namespace orlix_autograd {

namespace {

using namespace steps;

struct KindRow {
  std::string_view name;
  UnaryOp forward;
  UnaryOp backward;
};

constexpr std::array<KindRow, 6> kRows = {{
#define ORLIX_X(kind, fwd, bwd) {#kind, UnaryOp::fwd, UnaryOp::bwd},
    ORLIX_SCALAR_PARAM_KINDS(ORLIX_X)
#undef ORLIX_X
}};

const KindRow& row(ScalarParamKind kind) { return kRows[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view scalar_param_kind_name(ScalarParamKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kRows.size() ? kRows[i].name : std::string_view("?");
}

void ScalarParamNode::backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) {
  GradCell* slot = first_slot(slots);
  if (slot == nullptr) return;
  const TensorData d = un(row(kind_).backward, saved_input_, param_);
  const TensorData c = mul(grad, d);
  add_into(*slot, c);
}

Var scalar_param_forward(ScalarParamKind kind, const Var& input, UnaryScalarParam param) {
  TensorData out = un(row(kind).forward, input.data, param);
  return orlix::record_result(std::move(out), {&input}, [&](const TensorData&, VarList inputs, Arc<GradCell> cell) {
    return Arc<ScalarParamNode>::make(kind, input.data, std::move(inputs), std::move(cell), param);
  });
}

Var celu(const Var& input, double alpha) {
  return scalar_param_forward(ScalarParamKind::celu, input, zuna::pack_unary_param_f64(alpha));
}
Var hardtanh(const Var& input, double min_val, double max_val) {
  return scalar_param_forward(ScalarParamKind::hardtanh, input, zuna::pack_unary_param_pair(min_val, max_val));
}
Var threshold(const Var& input, double threshold, double value) {
  return scalar_param_forward(ScalarParamKind::threshold, input, zuna::pack_unary_param_pair(threshold, value));
}
Var hardshrink(const Var& input, double lambd) {
  return scalar_param_forward(ScalarParamKind::hardshrink, input, zuna::pack_unary_param_f64(lambd));
}
Var softshrink(const Var& input, double lambd) {
  return scalar_param_forward(ScalarParamKind::softshrink, input, zuna::pack_unary_param_f64(lambd));
}
Var leaky_relu(const Var& input, double negative_slope) {
  return scalar_param_forward(ScalarParamKind::leaky_relu, input, zuna::pack_unary_param_f64(negative_slope));
}

}  // namespace orlix_autograd
