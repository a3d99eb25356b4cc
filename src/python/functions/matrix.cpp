// Matrix-product functions: matmul, bmm, outer, linear and bilinear.
//
// Each is a thin layer over the differentiable products: its own rank and extent checks raise ValueError before
// the lock is released; the product runs without the lock; no function records a node of its own, the result's
// graph being that of the operations it composes.
#include <string>

#include "autograd/ops/linalg/matmul.hpp"
#include "base/diag.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "nn/bilinear.hpp"
#include "nn/linear.hpp"
#include "python/arguments.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

constexpr const char* kPairParams[] = {"a", "b"};

// ---- matmul(a, b): the broadcasting product; every shape problem is the product's own failure ---------------
constexpr FunctionSignature kMatmul{"matmul", kPairParams, 2, 2, true};

Outcome<Ref> matmul(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kMatmul);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(lhs, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(rhs, a.convert(1, extract_ref_Tensor));
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::matmul(**lhs, **rhs); }));
}

// ---- bmm(a, b): [B, n, m] x [B, m, p], batch extents equal (no broadcasting) -------------------------------
constexpr FunctionSignature kBmm{"bmm", kPairParams, 2, 2, true};

Outcome<Ref> bmm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kBmm);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(lhs, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(rhs, a.convert(1, extract_ref_Tensor));
  const orlix::ShapeVec& sa = (*lhs)->data.shape();
  const orlix::ShapeVec& sb = (*rhs)->data.shape();
  if (sa.size() != 3 || sb.size() != 3) {
    return value_error("bmm: expected 3-D inputs, got ranks " + std::to_string(sa.size()) + " and " +
                       std::to_string(sb.size()));
  }
  if (sa[0] != sb[0] || sa[2] != sb[1]) {
    return value_error("bmm: incompatible shapes " + orlix::diag_string(sa) + " and " + orlix::diag_string(sb));
  }
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::matmul(**lhs, **rhs); }));
}

// ---- linear(input, weight, bias=None): the Linear layer's forward over clones of the arguments ------------
constexpr const char* kLinearParams[] = {"input", "weight", "bias"};
constexpr FunctionSignature kLinear{"linear", kLinearParams, 3, 2, true};

Outcome<Ref> linear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kLinear);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(weight, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(bias, a.convert_optional(2, extract_ref_Tensor));
  const orlix_nn::Linear core{**weight, *bias ? std::optional<orlix::Var>(***bias) : std::nullopt};
  const orlix::Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return core.forward(x); }));
}

// ---- outer(a, b): [n] x [m] -> [n, m] as the product of a column and a row ---------------------------------
constexpr FunctionSignature kOuter{"outer", kPairParams, 2, 2, true};

Outcome<Ref> outer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kOuter);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(lhs, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(rhs, a.convert(1, extract_ref_Tensor));
  const orlix::ShapeVec& sa = (*lhs)->data.shape();
  const orlix::ShapeVec& sb = (*rhs)->data.shape();
  if (sa.size() != 1 || sb.size() != 1) {
    return value_error("outer: expected 1-D inputs, got ranks " + std::to_string(sa.size()) + " and " +
                       std::to_string(sb.size()));
  }
  return wrap_result_Tensor(run_unlocked([&] {
    const orlix::Var column = orlix_autograd::reshape_pair(**lhs, sa[0], 1);
    const orlix::Var row = orlix_autograd::reshape_pair(**rhs, 1, sb[0]);
    return orlix_autograd::matmul(column, row);
  }));
}

// ---- bilinear(input1, input2, weight, bias=None) -----------------------------------------------------------
constexpr const char* kBilinearParams[] = {"input1", "input2", "weight", "bias"};
constexpr FunctionSignature kBilinear{"bilinear", kBilinearParams, 4, 3, true};

Outcome<Ref> bilinear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kBilinear);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x1, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(x2, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(weight, a.convert(2, extract_ref_Tensor));
  ORLIX_PY_LET(bias_arg, a.convert_optional(3, extract_ref_Tensor));
  const std::optional<TensorRef>& bias = *bias_arg;
  const orlix::ShapeVec& s1 = (*x1)->data.shape();
  const orlix::ShapeVec& s2 = (*x2)->data.shape();
  const orlix::ShapeVec& sw = (*weight)->data.shape();
  if (s1.size() != 2 || s2.size() != 2) {
    return value_error("bilinear: input1 and input2 must be rank-2 tensors [batch, features]");
  }
  if (sw.size() != 3) return value_error("bilinear: weight must be rank-3 [out_features, in1_features, in2_features]");
  if (s1[0] != s2[0]) return value_error("bilinear: input1 and input2 batch sizes must match");
  if (s1[1] != sw[1] || s2[1] != sw[2]) {
    return value_error("bilinear: incompatible shapes input1=" + orlix::diag_string(s1) +
                       ", input2=" + orlix::diag_string(s2) + ", weight=" + orlix::diag_string(sw));
  }
  if (bias && ((*bias)->data.rank() != 1 || (*bias)->data.shape()[0] != sw[0])) {
    return value_error("bilinear: bias must have shape [out_features]");
  }
  std::optional<orlix::Var> b;
  if (bias) b = **bias;
  return wrap_result_Tensor(run_unlocked([&] { return orlix_nn::bilinear(**x1, **x2, **weight, b); }));
}

}  // namespace

PyMethodDef matrix_functions[] = {
    fast_method<bmm>("bmm", "bmm(a, b)\n--\n\nBatched matrix product of two rank-3 tensors [B, m, k] and [B, k, n]."),
    fast_method<matmul>("matmul", "matmul(a, b)\n--\n\nMatrix product with broadcasting over leading (batch) axes."),
    fast_method<outer>("outer", "outer(a, b)\n--\n\nOuter product of two vectors."),
    fast_method<linear>("linear", "linear(input, weight, bias=None)\n--\n\nAffine map input @ weight^T (+ bias)."),
    fast_method<bilinear>("bilinear", "bilinear(input1, input2, weight, bias=None)\n--\n\nBilinear map y[n, k] = input1[n]^T weight[k] input2[n] (+ bias[k]) of two [batch, features] matrices."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
