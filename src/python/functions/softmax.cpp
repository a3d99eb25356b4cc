// The softmax-family functions: softmax, f_softmax, softmin, f_log_softmax, log_softmax, causal_softmax,
// masked_softmax; and the Tensor methods softmax and log_softmax (each sharing its function's body).
//
// softmax, f_softmax, softmin and f_log_softmax take an unsigned dimension and leave its range to the
// differentiable operation; causal_softmax and masked_softmax take a signed one, check it (and the mask's shape)
// with ValueError while the lock is held, run the backend's masked softmax and record a node named after the
// function.
#include "python/functions/softmax.hpp"

#include <string>
#include <vector>

#include "autograd/ops/nn/softmax.hpp"
#include "autograd/ops/unary.hpp"
#include "base/failure.hpp"
#include "ops/shape_ops.hpp"
#include "python/arguments.hpp"
#include "python/tables.hpp"

namespace orlix::py {

Outcome<Ref> run_softmax(const TensorRef& input, std::uint64_t dim) {
  return wrap_result_Tensor(
      run_unlocked([&] { return orlix_autograd::softmax(*input, static_cast<std::int64_t>(dim)); }));
}

Outcome<Ref> run_log_softmax(const TensorRef& input, std::uint64_t axis) {
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::log_softmax(*input, axis); }));
}

namespace {

constexpr const char* kInputDim[] = {"input", "dim"};
constexpr FunctionSignature kSoftmax{"softmax", kInputDim, 2, 2, true};
constexpr FunctionSignature kFSoftmax{"f_softmax", kInputDim, 2, 2, true};
constexpr FunctionSignature kSoftmin{"softmin", kInputDim, 2, 2, true};
constexpr FunctionSignature kFLogSoftmax{"f_log_softmax", kInputDim, 2, 2, true};
constexpr const char* kInputAxis[] = {"input", "axis"};
constexpr FunctionSignature kLogSoftmax{"log_softmax", kInputAxis, 2, 2};
constexpr FunctionSignature kCausalSoftmax{"causal_softmax", kInputDim, 2, 1, true};
constexpr const char* kMaskedParams[] = {"input", "mask", "dim"};
constexpr FunctionSignature kMaskedSoftmax{"masked_softmax", kMaskedParams, 3, 2, true};

using Body = Outcome<Ref> (*)(const TensorRef&, std::uint64_t);

template <const FunctionSignature& Sig, Body Run>
Outcome<Ref> unsigned_dim_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert(1, to_u64));
  return Run(*input, *dim);
}

Outcome<Ref> run_softmin(const TensorRef& input, std::uint64_t dim) {
  return wrap_result_Tensor(run_unlocked([&] {
    const orlix::Var negated = orlix_autograd::neg(*input);
    return orlix_autograd::softmax(negated, static_cast<std::int64_t>(dim));
  }));
}

// The signed dimension normalised against the rank, or the ValueError "<fn>: dim {} out of range for rank {}".
Outcome<std::uint64_t> normalised_dim(const char* fn, std::int64_t dim, std::size_t rank) {
  const std::int64_t r = static_cast<std::int64_t>(rank);
  const std::int64_t d = dim < 0 ? dim + r : dim;
  if (d < 0 || d >= r)
    return value_error(std::string(fn) + ": dim " + std::to_string(dim) + " out of range for rank " +
                       std::to_string(r));
  return static_cast<std::uint64_t>(d);
}

// Ones where the column index along the last axis is at most the row index along the one before, in every
// leading block.
TensorData causal_mask(const orlix::ShapeVec& shape) {
  const std::size_t r = shape.size();
  const std::uint64_t rows = shape[r - 2];
  const std::uint64_t cols = shape[r - 1];
  return TensorData::from_fn(shape, [&](std::uint64_t i) {
    const std::uint64_t j = i % cols;
    const std::uint64_t row = (i / cols) % rows;
    return j <= row ? 1.0 : 0.0;
  });
}

Outcome<Ref> causal_softmax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kCausalSoftmax);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert_or(1, std::int64_t{-1}, to_i64));
  const orlix::Var& x = **input;
  ORLIX_PY_LET(d, normalised_dim("causal_softmax", *dim, x.data.rank()));
  const std::uint64_t axis = *d;
  return wrap_result_Tensor(run_unlocked([&] {
    if (axis == 0 || axis + 1 != x.data.rank())
      orlix::invariant_failure("causal_softmax: dim must be the final axis of a rank >= 2 tensor");
    TensorData y = orlix_ops::masked_softmax(x.data, causal_mask(x.data.shape()), axis);
    return orlix_autograd::masked_softmax(x, std::move(y), axis, "causal_softmax");
  }));
}

Outcome<Ref> masked_softmax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kMaskedSoftmax);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(mask, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert_or(2, std::int64_t{-1}, to_i64));
  const orlix::Var& x = **input;
  const orlix::Var& m = **mask;
  ORLIX_PY_LET(d, normalised_dim("masked_softmax", *dim, x.data.rank()));
  if (x.data.shape() != m.data.shape())
    return value_error("masked_softmax: input shape " + shape_text(x.data.shape()) + " must match mask shape " +
                       shape_text(m.data.shape()));
  const std::uint64_t axis = *d;
  return wrap_result_Tensor(run_unlocked([&] {
    TensorData y = orlix_ops::masked_softmax(x.data, m.data, axis);
    return orlix_autograd::masked_softmax(x, std::move(y), axis, "masked_softmax");
  }));
}

// ---- Tensor methods -----------------------------------------------------------------------------------------
constexpr const char* kDimParam[] = {"dim"};
constexpr FunctionSignature kSoftmaxMethod{"Tensor.softmax", kDimParam, 1, 1};
constexpr const char* kAxisParam[] = {"axis"};
constexpr FunctionSignature kLogSoftmaxMethod{"Tensor.log_softmax", kAxisParam, 1, 1};

template <const FunctionSignature& Sig, Body Run>
Outcome<Ref> unsigned_dim_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  ORLIX_PY_LET(dim, a.convert(0, to_u64));
  return Run(*t, *dim);
}

}  // namespace

PyMethodDef softmax_functions[] = {
    fast_method<unsigned_dim_function<kSoftmax, run_softmax>>("softmax", "softmax(input, dim)\n--\n\nSoftmax along an axis: exp(x - max) normalised to sum 1."),
    fast_method<unsigned_dim_function<kFSoftmax, run_softmax>>("f_softmax", "f_softmax(input, dim)\n--\n\nSoftmax along an axis: exp(x - max) normalised to sum 1."),
    fast_method<unsigned_dim_function<kSoftmin, run_softmin>>(
        "softmin", "softmin(input, dim)\n--\n\nSoftmin over `dim`, i.e. `softmax(-input)`."),
    fast_method<unsigned_dim_function<kFLogSoftmax, run_log_softmax>>("f_log_softmax",
                                                                       "f_log_softmax(input, dim)\n--\n\nLogarithm of the softmax along an axis."),
    fast_method<unsigned_dim_function<kLogSoftmax, run_log_softmax>>(
        "log_softmax", "log_softmax(input, axis)\n--\n\nLog-softmax along `axis`."),
    fast_method<causal_softmax>(
        "causal_softmax",
        "causal_softmax(input, dim=...)\n--\n\n"
        "Causal (lower-triangular) softmax over `dim`: future positions are masked before\n"
        "softmax. Differentiable in `input`."),
    fast_method<masked_softmax>(
        "masked_softmax",
        "masked_softmax(input, mask, dim=...)\n--\n\n"
        "Masked softmax over `dim`: softmax across positions where `mask != 0`; masked\n"
        "positions (and any fully-masked row) are zero. Differentiable in `input`.\n"
        "\n"
        "`mask` shape must match `input` shape."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef tensor_softmax_methods[] = {
    fast_method<unsigned_dim_method<kSoftmaxMethod, run_softmax>>(
        "softmax", "softmax($self, dim)\n--\n\nSoftmax along `dim`."),
    fast_method<unsigned_dim_method<kLogSoftmaxMethod, run_log_softmax>>(
        "log_softmax", "log_softmax($self, axis)\n--\n\nLog-softmax along `axis`."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
