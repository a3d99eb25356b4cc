#include "autograd/ops/unary.hpp"

#include <array>
#include <optional>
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

// A case of a switch over the element-wise kinds returning the kind's formula, read under the U, D and C of the
// place that expands it.
#define ORLIX_FORMULA_CASE(kind, code, formula) \
  case UnaryKind::kind:                         \
    return formula;

// The contribution of one kind, from the gradient g of the output and the saved x and y.
TensorData contribution(UnaryKind kind, const TensorData& g, const TensorData& x, const TensorData& y) {
#define U(code, t) un(UnaryOp::code, t)
#define D(d) mul(g, d)
#define C(c) c
  switch (kind) {
    ORLIX_UNARY_ELEMENTWISE_KINDS(ORLIX_FORMULA_CASE)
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

// Which kinds contribute g · f(x) or g · f(y) for one element function f, read off the formula column itself: the
// formula is evaluated over stand-ins, where U(code, x) and U(code, y) name their factor and every other step
// names nothing.
namespace formula_shape {

struct SavedInput {};
struct SavedOutput {};
struct Other {};
struct Factor {
  UnaryOp op;
  bool of_output;
};

constexpr Factor u(UnaryOp op, SavedInput) { return {op, false}; }
constexpr Factor u(UnaryOp op, SavedOutput) { return {op, true}; }
template <class T>
constexpr Other u(UnaryOp, T) {
  return {};
}
// Every other step of the vocabulary.
struct AnyStep {
  template <class... T>
  constexpr Other operator()(T...) const {
    return {};
  }
};
[[maybe_unused]] constexpr AnyStep sq{}, add{}, sub{}, mul{}, div{}, k{}, zeros_like{};
constexpr std::optional<Factor> d(Factor f) { return f; }
constexpr std::optional<Factor> d(Other) { return std::nullopt; }

constexpr std::optional<Factor> single_factor(UnaryKind kind) {
  [[maybe_unused]] constexpr SavedInput x{};
  [[maybe_unused]] constexpr SavedOutput y{};
  [[maybe_unused]] constexpr Other g{};
#define U(code, t) u(UnaryOp::code, t)
#define D(f) d(f)
#define C(c) std::optional<Factor>()
  switch (kind) {
    ORLIX_UNARY_ELEMENTWISE_KINDS(ORLIX_FORMULA_CASE)
    default:
      return std::nullopt;
  }
#undef U
#undef D
#undef C
}

static_assert(single_factor(UnaryKind::gelu) && single_factor(UnaryKind::gelu)->op == UnaryOp::GeluBackward);
static_assert(single_factor(UnaryKind::tanh) && single_factor(UnaryKind::tanh)->of_output);
static_assert(!single_factor(UnaryKind::cos) && !single_factor(UnaryKind::exp) && !single_factor(UnaryKind::selu));

#undef ORLIX_FORMULA_CASE

}  // namespace formula_shape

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
  // g · f(t) for a single element function f is made in one pass, without a tensor of f(t), and where it can be
  // straight into the slot's value (or into the new buffer the slot takes).
  if (const auto f = formula_shape::single_factor(kind_)) {
    const TensorData& t = f->of_output ? saved_output_ : saved_input_;
    if (t.shape() == saved_input_.shape() &&
        add_formed_into(*slot, t.shape(), [&](std::span<double> target, orlix_ops::GradStore how) {
          return orlix_ops::product_with_unary_into(grad, f->op, 0, t, target, how);
        }))
      return;
    if (auto c = orlix_ops::product_with_unary(grad, f->op, 0, t)) {
      add_into(*slot, std::move(*c));
      return;
    }
  }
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
