// Arithmetic operator slots of Tensor: + - * / (both operand orders), ** with a float exponent, @, unary - and
// abs().
//
// An operand is a Tensor (borrowed shared for the whole call) or any value that converts to a float, which
// becomes a one-element tensor of shape [1] without grad slot; the operand order is kept, so 2.0 - t subtracts t
// from 2. An operand of any other kind makes the slot answer "not implemented", and the interpreter raises its own
// TypeError. The operation runs like a module function: lock released, no-grad detach, new Tensor.
#include "python/tensor/operators.hpp"

#include <optional>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/clamp_pow.hpp"
#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/unary.hpp"
#include "python/arguments.hpp"

namespace orlix::py {
namespace {

struct Operand {
  std::optional<TensorRef> tensor;
  std::optional<orlix::Var> scalar;
  const orlix::Var& var() const { return tensor ? **tensor : *scalar; }
};

// Fills `op` from the object; false (and no error) when the object is neither a Tensor nor convertible to a
// float.
Outcome<bool> operand(PyObject* o, Operand& op) {
  if (is_tensor(o)) {
    ORLIX_PY_LET(t, extract_ref_Tensor(o));
    op.tensor.emplace(std::move(*t));
    return true;
  }
  ORLIX_PY_LET(f, scalar_operand(o));
  if (!*f) return false;
  op.scalar.emplace(orlix::TensorData::scalar(**f));
  return true;
}

Outcome<Ref> not_implemented() { return Ref::borrow(Py_NotImplemented); }

template <class Compute>
Outcome<Ref> finish(Compute&& compute) {
  return wrap_result_Tensor(run_unlocked(std::forward<Compute>(compute)));
}

using BinaryForward = orlix::Var (*)(const orlix::Var&, const orlix::Var&);

template <BinaryForward Forward>
PyObject* binary_slot(PyObject* a, PyObject* b) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    // Two tensors, the common case, go straight to their borrows (same order: left, then right).
    if (is_tensor(a) && is_tensor(b)) {
      ORLIX_PY_LET(lt, extract_ref_Tensor(a));
      ORLIX_PY_LET(rt, extract_ref_Tensor(b));
      const orlix::Var& l = **lt;
      const orlix::Var& r = **rt;
      return finish([&] { return Forward(l, r); });
    }
    Operand lhs, rhs;
    ORLIX_PY_LET(lok, operand(a, lhs));
    if (!*lok) return not_implemented();
    ORLIX_PY_LET(rok, operand(b, rhs));
    if (!*rok) return not_implemented();
    const orlix::Var& l = lhs.var();
    const orlix::Var& r = rhs.var();
    return finish([&] { return Forward(l, r); });
  });
}

}  // namespace

PyObject* tensor_add(PyObject* a, PyObject* b) noexcept { return binary_slot<orlix_autograd::add>(a, b); }
PyObject* tensor_sub(PyObject* a, PyObject* b) noexcept { return binary_slot<orlix_autograd::sub>(a, b); }
PyObject* tensor_mul(PyObject* a, PyObject* b) noexcept { return binary_slot<orlix_autograd::mul>(a, b); }
PyObject* tensor_div(PyObject* a, PyObject* b) noexcept { return binary_slot<orlix_autograd::div>(a, b); }

PyObject* tensor_matmul(PyObject* a, PyObject* b) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    if (!is_tensor(a) || !is_tensor(b)) return not_implemented();
    ORLIX_PY_LET(lhs, extract_ref_Tensor(a));
    ORLIX_PY_LET(rhs, extract_ref_Tensor(b));
    return finish([&] { return orlix_autograd::matmul(**lhs, **rhs); });
  });
}

// t ** p with a float exponent. A tensor exponent, a reflected x ** t and a three-argument pow are not covered.
PyObject* tensor_pow(PyObject* a, PyObject* b, PyObject* modulus) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    if (modulus != Py_None || !is_tensor(a) || is_tensor(b)) return not_implemented();
    ORLIX_PY_LET(exponent, scalar_operand(b));
    if (!*exponent) return not_implemented();
    ORLIX_PY_LET(base, extract_ref_Tensor(a));
    const double p = **exponent;
    return finish([&] { return orlix_autograd::pow(**base, p); });
  });
}

namespace {
template <orlix::Var (*Forward)(const orlix::Var&)>
PyObject* unary_slot(PyObject* a) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    ORLIX_PY_LET(t, extract_ref_Tensor(a));
    return finish([&] { return Forward(**t); });
  });
}
}  // namespace

PyObject* tensor_neg(PyObject* a) noexcept { return unary_slot<orlix_autograd::neg>(a); }
PyObject* tensor_abs(PyObject* a) noexcept { return unary_slot<orlix_autograd::abs>(a); }

}  // namespace orlix::py
