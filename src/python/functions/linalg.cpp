// Linear-algebra results: dot (differentiable), cross and matrix_norm (plain values). Every check raises its
// ValueError before any work.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "autograd/ops/shape/all.hpp"
#include "base/diag.hpp"
#include "ops/reduce_all.hpp"
#include "python/objects.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

using orlix::TensorData;
using orlix::Var;
using u64 = std::uint64_t;

std::string num(u64 v) { return std::to_string(v); }

// ---- dot(input, tensor) -------------------------------------------------------------------------------------

constexpr const char* kDotParams[] = {"input", "tensor"};
constexpr FunctionSignature kDot{"dot", kDotParams, 2, 2};

// The value as one axis of all its elements (a view when it is row-major).
Var flat(const Var& x) {
  if (x.data.rank() == 0) return orlix_autograd::unsqueeze(x, 0);
  if (x.data.rank() == 1) return x;
  return orlix_autograd::reshape_vec(x, {x.data.numel()});
}

Outcome<Ref> dot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kDot);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(tensor, a.convert(1, extract_ref_Tensor));
  const Var& x = **input;
  const Var& y = **tensor;
  const u64 nx = x.data.numel(), ny = y.data.numel();
  if (nx != ny)
    return value_error("dot: numel mismatch: input.numel()=" + num(nx) + ", tensor.numel()=" + num(ny));
  if (nx == 0) return value_error("dot: empty tensors have no dot product");
  return wrap_result_Tensor(run_unlocked([&] {
    // Tensors of one shape multiply as they are; otherwise both are taken flat, so two tensors of equal element
    // count always give the inner product of their elements (a [n] and an [n, 1] would otherwise broadcast).
    if (x.data.shape() == y.data.shape() && x.data.rank() > 0) return orlix_autograd::sum(orlix_autograd::mul(x, y));
    return orlix_autograd::sum(orlix_autograd::mul(flat(x), flat(y)));
  }));
}

// ---- cross(input, other, dim=0) ---------------------------------------------------------------------------------

constexpr const char* kCrossParams[] = {"input", "other", "dim"};
constexpr FunctionSignature kCross{"cross", kCrossParams, 3, 2};

Outcome<Ref> cross(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kCross);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(other, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert_or<u64>(2, 0, to_u64));
  const TensorData& x = (*input)->data;
  const TensorData& y = (*other)->data;
  if (x.rank() >= 1 && x.numel() == 0) return value_error("cross: empty tensors have no cross product");
  if (!(x.shape() == y.shape()))
    return value_error("cross: shape mismatch: input.shape()=" + orlix::format_list(x.shape()) +
                       ", other.shape()=" + orlix::format_list(y.shape()));
  if (*dim >= x.rank()) return value_error("cross: dim " + num(*dim) + " out of range for rank " + num(x.rank()));
  const u64 extent = x.shape()[*dim];
  if (extent != 3) return value_error("cross: dim " + num(*dim) + " must have size 3 (got " + num(extent) + ")");
  TensorData out = run_unlocked([&] {
    const TensorData xd = x.contiguous(), yd = y.contiguous();
    const double* p = xd.as_slice().data();
    const double* q = yd.as_slice().data();
    u64 outer = 1, inner = 1;
    for (std::size_t j = 0; j < *dim; ++j) outer *= x.shape()[j];
    for (std::size_t j = *dim + 1; j < x.rank(); ++j) inner *= x.shape()[j];
    TensorData result = TensorData::uninit(x.shape());
    double* o = result.mut_elements().data();
    for (u64 i = 0; i < outer; ++i)
      for (u64 j = 0; j < inner; ++j) {
        const u64 k0 = (3 * i) * inner + j, k1 = k0 + inner, k2 = k1 + inner;
        o[k0] = p[k1] * q[k2] - p[k2] * q[k1];
        o[k1] = p[k2] * q[k0] - p[k0] * q[k2];
        o[k2] = p[k0] * q[k1] - p[k1] * q[k0];
      }
    return result;
  });
  return create_py_object_Tensor(plain_var(std::move(out)));
}

// ---- matrix_norm(input, ord="fro") --------------------------------------------------------------------------------

constexpr const char* kMatrixNormParams[] = {"input", "ord"};
constexpr FunctionSignature kMatrixNorm{"matrix_norm", kMatrixNormParams, 2, 1};

// The Frobenius norm of every matrix formed by the last two axes, in batch order: squares summed in order from
// 0.0, without rescaling. A batch of empty matrices has norms 0.0.
TensorData frobenius_norm_batched(const TensorData& x) {
  const std::size_t r = x.rank();
  const orlix::ShapeVec batch(std::span<const u64>(x.shape().data(), r - 2));
  const u64 m = x.shape()[r - 2] * x.shape()[r - 1];
  if (m == 0) return TensorData::zeros(batch);
  const TensorData dense = x.contiguous();
  const std::span<const double> v = dense.as_slice();
  const u64 slots = v.size() / m;
  TensorData out = TensorData::uninit(batch);
  double* o = out.mut_elements().data();
  for (u64 s = 0; s < slots; ++s) {
    double acc = 0.0;
    for (u64 i = s * m; i < (s + 1) * m; ++i) acc += v[i] * v[i];
    o[s] = std::sqrt(acc);
  }
  return out;
}

Outcome<Ref> matrix_norm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kMatrixNorm);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(ord, a.convert_or(1, std::string("fro"), to_string));
  const TensorData& x = (*input)->data;
  if (*ord != "fro") {
    std::string m = "matrix_norm: only ord='fro' is currently supported, got ord=";
    orlix::diag_append_text(m, *ord);
    return value_error(std::move(m));
  }
  if (x.rank() < 2) return value_error("matrix_norm: input must have rank >= 2, got " + num(x.rank()) + "-D");
  if (x.rank() == 2) return py_float(run_unlocked([&] { return orlix_ops::norm_l2(x); }));
  TensorData out = run_unlocked([&] { return frobenius_norm_batched(x); });
  return create_py_object_Tensor(plain_var(std::move(out)));
}

}  // namespace

PyMethodDef linalg_functions[] = {
    fast_method<dot>("dot", "dot(input, tensor)\n--\n\nSum of the element-wise products of two tensors."),
    fast_method<cross>("cross", "cross(input, other, dim=0)\n--\n\nThree-component cross product along axis dim."),
    fast_method<matrix_norm>("matrix_norm", "matrix_norm(input, ord=\"fro\")\n--\n\nFrobenius norm of a matrix, or of every matrix in a batch."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
