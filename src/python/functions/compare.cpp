// Comparisons (eq, ne, lt, le, gt, ge), conditional selection (where_fn and its second name where_cond),
// pairwise maximum, minimum and remainder, and the scalar arithmetic functions.
//
// Comparisons broadcast their operands first and compare element by element; their results never take part in
// the graph. The others call differentiable operations and are detached inside no_grad.
#include <string>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/select.hpp"
#include "base/failure.hpp"
#include "ops/backend.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"
#include "strided/convert.hpp"

namespace orlix::py {
namespace {

using orlix::TensorData;
using orlix::Var;
using orlix_ops::BinaryOp;

#define ORLIX_PY_SIGNATURE(var, name, ...)               \
  constexpr const char* var##_params[] = {__VA_ARGS__};   \
  constexpr FunctionSignature var{name, var##_params, std::size(var##_params), std::size(var##_params)};

// ---- eq, ne, lt, le, gt, ge -----------------------------------------------------------------------------------

ORLIX_PY_SIGNATURE(kEq, "eq", "a", "b")
ORLIX_PY_SIGNATURE(kNe, "ne", "a", "b")
ORLIX_PY_SIGNATURE(kLt, "lt", "a", "b")
ORLIX_PY_SIGNATURE(kLe, "le", "a", "b")
ORLIX_PY_SIGNATURE(kGt, "gt", "a", "b")
ORLIX_PY_SIGNATURE(kGe, "ge", "a", "b")

// Both operands seen stretched to their broadcast shape ("Incompatible shapes for broadcasting"), then compared
// by the comparison kernel, which takes operands of one shape.
TensorData compare(const TensorData& a, const TensorData& b, BinaryOp op) {
  auto shape = zuna::broadcast_shapes(a.shape().span(), b.shape().span());
  if (!shape) orlix::invariant_failure("Incompatible shapes for broadcasting");
  const TensorData ax = a.shape() == *shape ? a : a.broadcast_to(*shape);
  const TensorData bx = b.shape() == *shape ? b : b.broadcast_to(*shape);
  return orlix_ops::broadcast_binary(ax, bx, op);
}

template <const FunctionSignature& Sig, BinaryOp Op>
Outcome<Ref> comparison(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(lhs, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(rhs, a.convert(1, extract_ref_Tensor));
  const TensorData& l = (*lhs)->data;
  const TensorData& r = (*rhs)->data;
  TensorData out = run_unlocked([&] { return compare(l, r, Op); });
  return create_py_object_Tensor(plain_var(std::move(out)));
}

// ---- where_fn / where_cond (cond, on_true, on_false) --------------------------------------------------------------

ORLIX_PY_SIGNATURE(kWhereFn, "where_fn", "cond", "on_true", "on_false")
ORLIX_PY_SIGNATURE(kWhereCond, "where_cond", "cond", "on_true", "on_false")

template <const FunctionSignature& Sig>
Outcome<Ref> where(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(cond, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(on_true, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(on_false, a.convert(2, extract_ref_Tensor));
  const Var& c = **cond;
  const Var& t = **on_true;
  const Var& f = **on_false;
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::where_cond(c, t, f); }));
}

// ---- maximum, minimum, remainder (a, b) -------------------------------------------------------------------------

ORLIX_PY_SIGNATURE(kMaximum, "maximum", "a", "b")
ORLIX_PY_SIGNATURE(kMinimum, "minimum", "a", "b")
ORLIX_PY_SIGNATURE(kRemainder, "remainder", "a", "b")

template <const FunctionSignature& Sig, Var (*Op)(const Var&, const Var&)>
Outcome<Ref> pairwise(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(lhs, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(rhs, a.convert(1, extract_ref_Tensor));
  // Copies of both values (storage, grad slot and grad_fn shared), taken with the lock held.
  const Var l = **lhs;
  const Var r = **rhs;
  return wrap_result_Tensor(run_unlocked([&] { return Op(l, r); }));
}

// ---- scalar_add, scalar_sub, scalar_mul, scalar_div (input, scalar) ------------------------------------------------

ORLIX_PY_SIGNATURE(kScalarAdd, "scalar_add", "input", "scalar")
ORLIX_PY_SIGNATURE(kScalarSub, "scalar_sub", "input", "scalar")
ORLIX_PY_SIGNATURE(kScalarMul, "scalar_mul", "input", "scalar")
ORLIX_PY_SIGNATURE(kScalarDiv, "scalar_div", "input", "scalar")

template <const FunctionSignature& Sig, Var (*Op)(const Var&, const Var&)>
Outcome<Ref> scalar_arithmetic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(scalar, a.convert(1, to_f64));
  const Var& x = **input;
  Var result = run_unlocked([&] { return Op(x, Var(TensorData::scalar(*scalar))); });
  return create_py_object_Tensor(std::move(result));
}

}  // namespace

PyMethodDef compare_functions[] = {
    fast_method<comparison<kEq, BinaryOp::Eq>>("eq", "eq(a, b)\n--\n\n1.0 where a == b, else 0.0 (broadcast)."),
    fast_method<comparison<kNe, BinaryOp::Ne>>("ne", "ne(a, b)\n--\n\n1.0 where a != b, else 0.0 (broadcast)."),
    fast_method<comparison<kLt, BinaryOp::Lt>>("lt", "lt(a, b)\n--\n\n1.0 where a < b, else 0.0 (broadcast)."),
    fast_method<comparison<kLe, BinaryOp::Le>>("le", "le(a, b)\n--\n\n1.0 where a <= b, else 0.0 (broadcast)."),
    fast_method<comparison<kGt, BinaryOp::Gt>>("gt", "gt(a, b)\n--\n\n1.0 where a > b, else 0.0 (broadcast)."),
    fast_method<comparison<kGe, BinaryOp::Ge>>("ge", "ge(a, b)\n--\n\n1.0 where a >= b, else 0.0 (broadcast)."),
    fast_method<where<kWhereFn>>("where_fn", "where_fn(cond, on_true, on_false)\n--\n\non_true where cond is non-zero, on_false elsewhere (broadcast)."),
    fast_method<where<kWhereCond>>("where_cond", "where_cond(cond, on_true, on_false)\n--\n\non_true where cond is non-zero, on_false elsewhere (broadcast)."),
    fast_method<pairwise<kMaximum, orlix_autograd::maximum>>(
        "maximum",
        "maximum(a, b)\n--\n\nThe larger of a and b per element, broadcasting. The gradient goes to the operand "
        "chosen; ties (and a NaN in b) resolve to a."),
    fast_method<pairwise<kMinimum, orlix_autograd::minimum>>(
        "minimum",
        "minimum(a, b)\n--\n\nThe smaller of a and b per element, broadcasting. The gradient goes to the operand "
        "chosen; ties (and a NaN in b) resolve to a."),
    fast_method<pairwise<kRemainder, orlix_autograd::remainder>>(
        "remainder",
        "remainder(a, b)\n--\n\na - floor(a / b) * b per element: the result carries the sign of the divisor. The "
        "gradient is the identity for a and -floor(a / b) for b."),
    fast_method<scalar_arithmetic<kScalarAdd, orlix_autograd::add>>("scalar_add", "scalar_add(input, scalar)\n--\n\ninput + scalar, element-wise."),
    fast_method<scalar_arithmetic<kScalarSub, orlix_autograd::sub>>("scalar_sub", "scalar_sub(input, scalar)\n--\n\ninput - scalar, element-wise."),
    fast_method<scalar_arithmetic<kScalarMul, orlix_autograd::mul>>("scalar_mul", "scalar_mul(input, scalar)\n--\n\ninput * scalar, element-wise."),
    fast_method<scalar_arithmetic<kScalarDiv, orlix_autograd::div>>("scalar_div", "scalar_div(input, scalar)\n--\n\ninput / scalar, element-wise."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
