// Element-wise mathematics: 29 one-input functions, pow, clamp, lgamma and gammaln; and the Tensor methods that
// mirror them.
//
// Every one-input function is one row of ORLIX_PY_UNARY_MATH: the name (also the differentiable forward's and
// the method's) and its doc text. lgamma and gammaln compute without gradient support and refuse an input that
// requires gradients, whatever the no-grad state.
#include "python/functions/math.hpp"

#include "autograd/ops/clamp_pow.hpp"
#include "autograd/ops/unary.hpp"
#include "ops/unary.hpp"
#include "python/arguments.hpp"
#include "python/tables.hpp"

// X(name, doc)
#define ORLIX_PY_UNARY_MATH(X)                                                                                     \
  X(abs, "Absolute value, element-wise.")                                                                                                       \
  X(cos, "Cosine, element-wise.")                                                                                                       \
  X(erf, "Gauss error function, element-wise. Differentiable: d/dx erf(x) = 2/sqrt(pi) * exp(-x^2).")             \
  X(exp, "Exponential e^x, element-wise.")                                                                                                       \
  X(log, "Natural logarithm, element-wise.")                                                                                                       \
  X(neg, "Negation -x, element-wise.")                                                                                                       \
  X(sin, "Sine, element-wise.")                                                                                                       \
  X(tan, "Tangent, element-wise.")                                                                                                       \
  X(acos, "Inverse cosine, element-wise.")                                                                                                      \
  X(asin, "Inverse sine, element-wise.")                                                                                                      \
  X(atan, "Inverse tangent, element-wise.")                                                                                                      \
  X(ceil, "Smallest whole number not below each element.")                                                                                                      \
  X(cosh, "Hyperbolic cosine, element-wise.")                                                                                                      \
  X(erfc, "Complementary error function 1 - erf(x), element-wise. Differentiable.")                                \
  X(exp2, "Power of two 2^x, element-wise.")                                                                                                      \
  X(log2, "Base-2 logarithm, element-wise.")                                                                                                      \
  X(sign, "Sign of each element: -1.0, 0.0 or 1.0.")                                                                                                      \
  X(sinh, "Hyperbolic sine, element-wise.")                                                                                                      \
  X(sqrt, "Square root, element-wise.")                                                                                                      \
  X(acosh, "Inverse hyperbolic cosine, element-wise.")                                                                                                     \
  X(asinh, "Inverse hyperbolic sine, element-wise.")                                                                                                     \
  X(atanh, "Inverse hyperbolic tangent, element-wise.")                                                                                                     \
  X(expm1, "e^x - 1, element-wise (accurate near 0).")                                                                                                     \
  X(floor, "Largest whole number not above each element.")                                                                                                     \
  X(log10, "Base-10 logarithm, element-wise.")                                                                                                     \
  X(log1p, "log(1 + x), element-wise (accurate near 0).")                                                                                                     \
  X(recip, "Reciprocal 1 / x, element-wise.")                                                                                                     \
  X(round, "Nearest whole number to each element, halves to even.")                                                                                                     \
  X(trunc, "Each element with its fractional part removed (rounded toward zero).")

namespace orlix::py {

Outcome<Ref> run_unary(const TensorRef& input, UnaryForward forward) {
  return wrap_result_Tensor(run_unlocked([&] { return forward(*input); }));
}

Outcome<Ref> run_pow(const TensorRef& input, double exponent) {
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::pow(*input, exponent); }));
}

Outcome<Ref> run_clamp(const TensorRef& input, double min_val, double max_val) {
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::clamp(*input, min_val, max_val); }));
}

namespace {

constexpr const char* kInput[] = {"input"};

template <const FunctionSignature& Sig, UnaryForward Forward>
Outcome<Ref> unary_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  return run_unary(*input, Forward);
}

template <UnaryForward Forward>
Outcome<Ref> unary_method(PyObject* self) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  return run_unary(*t, Forward);
}

#define ORLIX_PY_SIGNATURE(name, doc) constexpr FunctionSignature k_##name{#name, kInput, 1, 1};
ORLIX_PY_UNARY_MATH(ORLIX_PY_SIGNATURE)
#undef ORLIX_PY_SIGNATURE

// ---- pow(input, exp) ---------------------------------------------------------------------------------------
constexpr const char* kPowParams[] = {"input", "exp"};
constexpr FunctionSignature kPow{"pow", kPowParams, 2, 2};

Outcome<Ref> pow_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kPow);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(exponent, a.convert(1, to_f64));
  return run_pow(*input, *exponent);
}

constexpr const char* kPowMethodParams[] = {"exp"};
constexpr FunctionSignature kPowMethod{"Tensor.pow", kPowMethodParams, 1, 1};

Outcome<Ref> pow_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kPowMethod);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  ORLIX_PY_LET(exponent, a.convert(0, to_f64));
  return run_pow(*t, *exponent);
}

// ---- clamp(input, min_val, max_val) -------------------------------------------------------------------------
constexpr const char* kClampParams[] = {"input", "min_val", "max_val"};
constexpr FunctionSignature kClamp{"clamp", kClampParams, 3, 3};

Outcome<Ref> clamp_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kClamp);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(lo, a.convert(1, to_f64));
  ORLIX_PY_LET(hi, a.convert(2, to_f64));
  return run_clamp(*input, *lo, *hi);
}

constexpr const char* kClampMethodParams[] = {"min_val", "max_val"};
constexpr FunctionSignature kClampMethod{"Tensor.clamp", kClampMethodParams, 2, 2};

Outcome<Ref> clamp_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kClampMethod);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  ORLIX_PY_LET(lo, a.convert(0, to_f64));
  ORLIX_PY_LET(hi, a.convert(1, to_f64));
  return run_clamp(*t, *lo, *hi);
}

// ---- lgamma(input) / gammaln(input) -------------------------------------------------------------------------
constexpr FunctionSignature kLgamma{"lgamma", kInput, 1, 1};
constexpr FunctionSignature kGammaln{"gammaln", kInput, 1, 1};

template <const FunctionSignature& Sig>
Outcome<Ref> lgamma_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  // Checked with the lock held and regardless of no_grad: the gradient would need digamma.
  if ((*input)->grad) {
    return Error::lazy(PyExc_NotImplementedError, "gammaln backward requires digamma support");
  }
  const orlix::TensorData& data = (*input)->data;
  orlix::TensorData out =
      run_unlocked([&] { return orlix_ops::elementwise_unary(orlix_ops::UnaryOp::Lgamma, 0, data); });
  return create_py_object_Tensor(plain_var(std::move(out)));
}

// The 29 one-input rows are the same for the function and the method; only the entry differs.
#define ORLIX_PY_FUNCTION_ROW(name, doc) \
  fast_method<unary_function<k_##name, orlix_autograd::name>>(#name, #name "(input)\n--\n\n" doc),
#define ORLIX_PY_METHOD_ROW(name, doc) \
  noarg_method<unary_method<orlix_autograd::name>>(#name, #name "($self)\n--\n\n" doc),

}  // namespace

PyMethodDef math_functions[] = {
    ORLIX_PY_UNARY_MATH(ORLIX_PY_FUNCTION_ROW)
    fast_method<pow_function>("pow", "pow(input, exp)\n--\n\nEach element raised to the power exp."),
    fast_method<clamp_function>("clamp", "clamp(input, min_val, max_val)\n--\n\nEach element limited to the range [min_val, max_val]."),
    fast_method<lgamma_function<kLgamma>>("lgamma",
                                          "lgamma(input)\n--\n\nAlias of gammaln: natural logarithm of the absolute "
                                          "gamma function, without gradient support."),
    fast_method<lgamma_function<kGammaln>>(
        "gammaln",
        "gammaln(input)\n--\n\nNatural logarithm of the absolute gamma function. The forward works for tensors that "
        "do not require gradients; the gradient would need digamma, which this library does not have, so an input "
        "that requires gradients is refused."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef tensor_math_methods[] = {
    ORLIX_PY_UNARY_MATH(ORLIX_PY_METHOD_ROW)
    fast_method<pow_method>("pow", "pow($self, exp)\n--\n\nEach element raised to the power exp."),
    fast_method<clamp_method>("clamp", "clamp($self, min_val, max_val)\n--\n\nEach element limited to the range [min_val, max_val]."),
    noarg_method<unary_method<orlix_autograd::selu>>("selu", "selu($self)\n--\n\nScaled exponential linear unit, element-wise."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
