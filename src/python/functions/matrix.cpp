// Matrix-product functions: matmul, bmm, outer, linear and bilinear.
//
// Each is a thin layer over the differentiable products: its own rank and extent checks raise ValueError before
// the lock is released; the product runs without the lock; no function records a node of its own, the result's
// graph being that of the operations it composes.
#include <string>

#include "autograd/ops/linalg/matmul.hpp"
#include "base/diag.hpp"
#include "nn/linear.hpp"
#include "python/arguments.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

constexpr const char* kPairParams[] = {"a", "b"};

// ---- matmul(a, b): the broadcasting product; every shape problem is the product's own failure ---------------
constexpr FunctionSignature kMatmul{"matmul", kPairParams, 2, 2};

Outcome<Ref> matmul(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kMatmul);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(lhs, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(rhs, a.convert(1, extract_ref_Tensor));
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::matmul(**lhs, **rhs); }));
}

// ---- bmm(a, b): [B, n, m] x [B, m, p], batch extents equal (no broadcasting) -------------------------------
constexpr FunctionSignature kBmm{"bmm", kPairParams, 2, 2};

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
constexpr FunctionSignature kLinear{"linear", kLinearParams, 3, 2};

Outcome<Ref> linear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kLinear);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(weight, a.convert(1, extract_ref_Tensor));
  std::optional<TensorRef> bias;
  if (a.given(2) && a.slot(2) != Py_None) {
    ORLIX_PY_LET(b, a.convert(2, extract_ref_Tensor));
    bias.emplace(std::move(*b));
  }
  const orlix_nn::Linear core{**weight, bias ? std::optional<orlix::Var>(**bias) : std::nullopt};
  const orlix::Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return core.forward(x); }));
}

}  // namespace

PyMethodDef matrix_functions[] = {
    fast_method<bmm>("bmm", "bmm(a, b)\n--\n\n"),
    fast_method<matmul>("matmul", "matmul(a, b)\n--\n\n"),
    fast_method<linear>("linear", "linear(input, weight, bias=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
