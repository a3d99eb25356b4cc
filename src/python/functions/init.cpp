// The submodule `init`: nine fills that give an existing tensor new values in place and return None.
//
// Every fill takes the tensor exclusively and keeps the interpreter lock for the whole call (one pass over a
// fresh buffer). It replaces the tensor's value by a new dense one of the same shape in new storage, so views,
// detached copies and values saved by graph nodes keep the old elements; the grad slot (with its accumulated
// gradient) and grad_fn stay. The random fills draw from the seeded fills of the layer library with the fixed seed
// 42, so a fill's values depend only on the function, its numbers and the shape.
#include <cmath>
#include <cstdint>

#include "nn/init.hpp"
#include "python/arguments.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

constexpr std::uint64_t kFillSeed = 42;

// ---- ones_(tensor) / zeros_(tensor) / constant_(tensor, val) ----------------------------------------------------
constexpr const char* kTensorParam[] = {"tensor"};
constexpr FunctionSignature kOnes{"ones_", kTensorParam, 1, 1, true};
constexpr FunctionSignature kZeros{"zeros_", kTensorParam, 1, 1, true};

template <const FunctionSignature& Sig, int Value>
Outcome<Ref> fill_constant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(t, a.convert(0, extract_mut_Tensor));
  orlix::Var& var = **t;
  var.data = Value == 1 ? orlix::TensorData::ones(var.data.shape()) : orlix::TensorData::zeros(var.data.shape());
  return Ref::borrow(Py_None);
}

constexpr const char* kConstantParams[] = {"tensor", "val"};
constexpr FunctionSignature kConstant{"constant_", kConstantParams, 2, 2, true};

Outcome<Ref> constant_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kConstant);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(t, a.convert(0, extract_mut_Tensor));
  ORLIX_PY_LET(val, a.convert(1, to_f64));
  orlix::Var& var = **t;
  var.data = orlix::TensorData::full(var.data.shape().span(), *val);
  return Ref::borrow(Py_None);
}

// ---- the random fills: one body, the distribution and its two numbers decided per row -------------------------
enum class Draw { kUniform, kNormal };

void random_fill(orlix::Var& var, Draw draw, double first, double second) {
  if (draw == Draw::kUniform) orlix_nn::init_uniform_fill(var.data, first, second, kFillSeed);
  else orlix_nn::init_normal_fill(var.data, first, second, kFillSeed);
}

constexpr const char* kUniformParams[] = {"tensor", "a", "b"};
constexpr FunctionSignature kUniform{"uniform_", kUniformParams, 3, 3, true};
constexpr const char* kNormalParams[] = {"tensor", "mean", "std_dev"};
constexpr FunctionSignature kNormal{"normal_", kNormalParams, 3, 3, true};

// uniform_(tensor, a, b): values in [a, b); normal_(tensor, mean, std_dev). No check of the two numbers.
template <const FunctionSignature& Sig, Draw D>
Outcome<Ref> fill_between(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(t, a.convert(0, extract_mut_Tensor));
  ORLIX_PY_LET(first, a.convert(1, to_f64));
  ORLIX_PY_LET(second, a.convert(2, to_f64));
  random_fill(**t, D, *first, *second);
  return Ref::borrow(Py_None);
}

constexpr const char* kXavierParams[] = {"tensor", "fan_in", "fan_out"};
constexpr FunctionSignature kXavierUniform{"xavier_uniform_", kXavierParams, 3, 3, true};
constexpr FunctionSignature kXavierNormal{"xavier_normal_", kXavierParams, 3, 3, true};
constexpr const char* kKaimingParams[] = {"tensor", "fan_in"};
constexpr FunctionSignature kKaimingUniform{"kaiming_uniform_", kKaimingParams, 2, 2, true};
constexpr FunctionSignature kKaimingNormal{"kaiming_normal_", kKaimingParams, 2, 2, true};

// The xavier fills scale by fan_in + fan_out (summed on unsigned 64-bit words, wrapping), the kaiming fills by
// fan_in: bound sqrt(6 / s) for the uniform fills (values in [-bound, bound)), deviation sqrt(2 / s) for the
// normal ones (mean 0). A scale of 0 divides by zero like any float: bound inf gives NaN values, deviation inf
// gives infinities of both signs.
template <const FunctionSignature& Sig, std::size_t Fans, Draw D>
Outcome<Ref> fill_scaled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<Fans + 1> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(t, a.convert(0, extract_mut_Tensor));
  std::uint64_t fans = 0;
  for (std::size_t i = 1; i <= Fans; ++i) {
    ORLIX_PY_LET(fan, a.convert(i, to_u64));
    fans += *fan;
  }
  const double s = static_cast<double>(fans);
  if (D == Draw::kUniform) {
    const double bound = std::sqrt(6.0 / s);
    random_fill(**t, D, -bound, bound);
  } else {
    random_fill(**t, D, 0.0, std::sqrt(2.0 / s));
  }
  return Ref::borrow(Py_None);
}

}  // namespace

PyMethodDef init_functions[] = {
    fast_method<fill_constant<kOnes, 1>>("ones_", "ones_(tensor)\n--\n\nFill `tensor` in-place with ones."),
    fast_method<fill_constant<kZeros, 0>>("zeros_", "zeros_(tensor)\n--\n\nFill `tensor` in-place with zeros."),
    fast_method<constant_>("constant_",
                           "constant_(tensor, val)\n--\n\nFill `tensor` in-place with the constant `val`."),
    fast_method<fill_between<kUniform, Draw::kUniform>>(
        "uniform_", "uniform_(tensor, a, b)\n--\n\nFill `tensor` in-place with values drawn uniformly from `[a, b)`."),
    fast_method<fill_between<kNormal, Draw::kNormal>>(
        "normal_",
        "normal_(tensor, mean, std_dev)\n--\n\nFill `tensor` in-place with values drawn from N(`mean`, `std_dev`\xc2\xb2)."),
    fast_method<fill_scaled<kXavierUniform, 2, Draw::kUniform>>(
        "xavier_uniform_",
        "xavier_uniform_(tensor, fan_in, fan_out)\n--\n\nApply Xavier uniform initialization (gain=1) in-place."),
    fast_method<fill_scaled<kXavierNormal, 2, Draw::kNormal>>(
        "xavier_normal_",
        "xavier_normal_(tensor, fan_in, fan_out)\n--\n\nApply Xavier normal initialization (gain=1) in-place."),
    fast_method<fill_scaled<kKaimingUniform, 1, Draw::kUniform>>(
        "kaiming_uniform_",
        "kaiming_uniform_(tensor, fan_in)\n--\n\n"
        "Apply Kaiming uniform initialization (mode=fan_in, nonlinearity=relu) in-place."),
    fast_method<fill_scaled<kKaimingNormal, 1, Draw::kNormal>>(
        "kaiming_normal_",
        "kaiming_normal_(tensor, fan_in)\n--\n\n"
        "Apply Kaiming normal initialization (mode=fan_in, nonlinearity=relu) in-place."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
