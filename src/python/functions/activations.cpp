// The functional activations: the delegating ones (relu ... softplus, the composites tanhshrink and log_sigmoid
// and the f_ shortcuts), the six with a forward of their own (elu ... hardsigmoid), the parametric ones (celu,
// hardshrink, softshrink, leaky_relu, hardtanh, threshold, prelu) and glu.
//
// Every one-input activation is a row of a table: its name, the differentiable forward and its doc text. An f_
// shortcut is the same row under another name with an empty description.
#include <string>
#include <vector>

#include "autograd/ops/activation/prelu.hpp"
#include "autograd/ops/activation/scalar_param.hpp"
#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/shape/slice.hpp"
#include "autograd/ops/unary.hpp"
#include "python/arguments.hpp"
#include "python/functions/math.hpp"
#include "python/tables.hpp"

namespace orlix::py {
namespace {

namespace ag = orlix_autograd;

orlix::Var tanhshrink(const orlix::Var& x) {
  const orlix::Var t = ag::tanh(x);
  return ag::sub(x, t);
}

orlix::Var log_sigmoid(const orlix::Var& x) {
  const orlix::Var n = ag::neg(x);
  const orlix::Var s = ag::softplus(n);
  return ag::neg(s);
}

// X(python name, forward, doc description)
#define ORLIX_PY_ACTIVATIONS(X)                                                                                  \
  X(relu, ag::relu, "Element-wise ReLU activation.")                                                           \
  X(sigmoid, ag::sigmoid, "Element-wise Sigmoid activation.")                                                  \
  X(tanh, ag::tanh, "Element-wise Tanh activation.")                                                           \
  X(gelu, ag::gelu, "Element-wise GELU activation.")                                                           \
  X(silu, ag::silu, "Element-wise SiLU activation.")                                                           \
  X(selu, ag::selu, "Element-wise SELU activation.")                                                           \
  X(softplus, ag::softplus, "Element-wise Softplus activation.")                                               \
  X(tanhshrink, tanhshrink, "Tanhshrink activation: `x - tanh(x)`.")                                           \
  X(log_sigmoid, log_sigmoid, "LogSigmoid activation: `log(sigmoid(x))`, via the stable `-softplus(-x)`.")     \
  X(f_relu, ag::relu, "Rectified linear unit max(x, 0), element-wise.")                                                                                      \
  X(f_sigmoid, ag::sigmoid, "Logistic sigmoid 1 / (1 + e^-x), element-wise.")                                                                                \
  X(f_tanh, ag::tanh, "Hyperbolic tangent, element-wise.")                                                                                      \
  X(f_gelu, ag::gelu, "Gaussian error linear unit, element-wise.")                                                                                      \
  X(f_silu, ag::silu, "x * sigmoid(x), element-wise.")                                                                                      \
  X(elu, ag::elu, "Element-wise ELU activation.")                                                              \
  X(mish, ag::mish, "Element-wise Mish activation.")                                                           \
  X(softsign, ag::softsign, "Element-wise Softsign activation.")                                               \
  X(gelu_tanh, ag::gelu_tanh, "Element-wise GELU tanh approximation activation.")                              \
  X(hardswish, ag::hardswish, "Element-wise Hardswish activation.")                                            \
  X(hardsigmoid, ag::hardsigmoid, "Element-wise Hardsigmoid activation.")

constexpr const char* kInput[] = {"input"};

template <const FunctionSignature& Sig, UnaryForward Forward>
Outcome<Ref> activation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  return run_unary(*input, Forward);
}

#define ORLIX_PY_SIGNATURE(name, forward, doc) constexpr FunctionSignature k_##name{#name, kInput, 1, 1, true};
ORLIX_PY_ACTIVATIONS(ORLIX_PY_SIGNATURE)
#undef ORLIX_PY_SIGNATURE

// ---- parametric activations ---------------------------------------------------------------------------------

using OneParam = orlix::Var (*)(const orlix::Var&, double);
using TwoParams = orlix::Var (*)(const orlix::Var&, double, double);

// (input, p=default): celu, hardshrink, softshrink, leaky_relu, prelu.
template <const FunctionSignature& Sig, OneParam Forward, double Default>
Outcome<Ref> one_param(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(p, a.convert_or(1, Default, to_f64));
  const double param = *p;
  return wrap_result_Tensor(run_unlocked([&] { return Forward(**input, param); }));
}

// (input, a, b) with each given or defaulted: hardtanh, threshold.
template <const FunctionSignature& Sig, TwoParams Forward, double DefaultA, double DefaultB>
Outcome<Ref> two_params(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(p, a.convert_or(1, DefaultA, to_f64));
  ORLIX_PY_LET(q, a.convert_or(2, DefaultB, to_f64));
  const double first = *p, second = *q;
  return wrap_result_Tensor(run_unlocked([&] { return Forward(**input, first, second); }));
}

// A fixed one-element weight without grad slot, made afresh for every call.
orlix::Var prelu_scalar(const orlix::Var& input, double alpha) {
  const orlix::Var weight(TensorData::scalar(alpha));
  return ag::prelu(input, weight);
}

constexpr const char* kCeluParams[] = {"input", "alpha"};
constexpr FunctionSignature kCelu{"celu", kCeluParams, 2, 1, true};
constexpr const char* kShrinkParams[] = {"input", "lambd"};
constexpr FunctionSignature kHardshrink{"hardshrink", kShrinkParams, 2, 1, true};
constexpr FunctionSignature kSoftshrink{"softshrink", kShrinkParams, 2, 1, true};
constexpr const char* kLeakyParams[] = {"input", "negative_slope"};
constexpr FunctionSignature kLeakyRelu{"leaky_relu", kLeakyParams, 2, 1, true};
constexpr const char* kHardtanhParams[] = {"input", "min_val", "max_val"};
constexpr FunctionSignature kHardtanh{"hardtanh", kHardtanhParams, 3, 1, true};
constexpr const char* kThresholdParams[] = {"input", "threshold", "value"};
constexpr FunctionSignature kThreshold{"threshold", kThresholdParams, 3, 3, true};
constexpr const char* kPreluParams[] = {"input", "alpha"};
constexpr FunctionSignature kPrelu{"prelu", kPreluParams, 2, 1, true};

// ---- glu(input, dim=-1) -------------------------------------------------------------------------------------
constexpr const char* kGluParams[] = {"input", "dim"};
constexpr FunctionSignature kGlu{"glu", kGluParams, 2, 1, true};

Outcome<Ref> glu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kGlu);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert_or(1, std::int64_t{-1}, to_i64));
  const orlix::Var& x = **input;
  const std::int64_t r = static_cast<std::int64_t>(x.data.rank());
  const std::int64_t d = *dim < 0 ? *dim + r : *dim;
  if (d < 0 || d >= r)
    return value_error("glu: dim " + std::to_string(*dim) + " out of range for rank " + std::to_string(r));
  const std::uint64_t extent = x.data.shape()[static_cast<std::size_t>(d)];
  if (extent % 2 != 0)
    return value_error("glu: dim " + std::to_string(d) + " must have even size, got " + std::to_string(extent));
  return wrap_result_Tensor(run_unlocked([&] {
    std::vector<orlix::AxisRange> first, second;
    for (std::int64_t i = 0; i < r; ++i) {
      const std::uint64_t e = x.data.shape()[static_cast<std::size_t>(i)];
      first.push_back(i == d ? orlix::AxisRange{0, extent / 2} : orlix::AxisRange{0, e});
      second.push_back(i == d ? orlix::AxisRange{extent / 2, extent} : orlix::AxisRange{0, e});
    }
    const orlix::Var lhs = ag::slice(x, first);
    const orlix::Var rhs = ag::slice(x, second);
    const orlix::Var gate = ag::sigmoid(rhs);
    return ag::mul(lhs, gate);
  }));
}

#define ORLIX_PY_ROW(name, forward, doc) \
  fast_method<activation<k_##name, forward>>(#name, #name "(input)\n--\n\n" doc),

}  // namespace

PyMethodDef activation_functions[] = {
    ORLIX_PY_ACTIVATIONS(ORLIX_PY_ROW)
    fast_method<one_param<kCelu, ag::celu, 1.0>>(
        "celu", "celu(input, alpha=1.0)\n--\n\nCelu activation: `max(0,x) + min(0, \xce\xb1\xc2\xb7(exp(x/\xce\xb1)-1))`."),
    fast_method<one_param<kHardshrink, ag::hardshrink, 0.5>>(
        "hardshrink", "hardshrink(input, lambd=0.5)\n--\n\nElement-wise Hardshrink activation."),
    fast_method<one_param<kSoftshrink, ag::softshrink, 0.5>>(
        "softshrink", "softshrink(input, lambd=0.5)\n--\n\nElement-wise Softshrink activation."),
    fast_method<one_param<kLeakyRelu, ag::leaky_relu, 0.01>>(
        "leaky_relu", "leaky_relu(input, negative_slope=0.01)\n--\n\nElement-wise LeakyReLU activation."),
    fast_method<two_params<kHardtanh, ag::hardtanh, -1.0, 1.0>>(
        "hardtanh",
        "hardtanh(input, min_val=..., max_val=1.0)\n--\n\nElement-wise Hardtanh activation (default range `[-1, 1]`)."),
    fast_method<two_params<kThreshold, ag::threshold, 0.0, 0.0>>(
        "threshold", "threshold(input, threshold, value)\n--\n\nThreshold activation: `x if x > threshold else value`."),
    fast_method<one_param<kPrelu, prelu_scalar, 0.25>>(
        "prelu",
        "prelu(input, alpha=0.25)\n--\n\n"
        "PReLU activation (single scalar \xce\xb1, non-learnable through this functional\n"
        "entry point).\n"
        "\n"
        "The differentiable prelu operation takes a learnable weight tensor; this entry builds\n"
        "a fixed one-element weight (`requires_grad = false`) from `alpha` on every call, so\n"
        "`prelu(input, alpha: float)` applies one slope that receives no gradient."),
    fast_method<glu>("glu", "glu(input, dim=...)\n--\n\nGated linear unit along a dimension."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
