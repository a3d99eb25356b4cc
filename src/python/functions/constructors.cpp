// Deterministic constructors: eye, full, ones, zeros, ones_like, zeros_like, arange, linspace, logspace,
// geomspace.
//
// They keep the interpreter lock for the whole call (the work is one fill of a fresh buffer, cheaper than a lock
// round trip) and never look at the no_grad depth: a result with requires_grad=True gets its zero-filled grad
// slot even inside no_grad, and no constructor sets a grad_fn.
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "python/arguments.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"
#include "strided/layout.hpp"

namespace orlix::py {
namespace {

// Element buffers of 2^60 elements or more would exceed the largest allocation in bytes.
constexpr std::uint64_t kMaxBufferElements = std::uint64_t{1} << 60;

void check_buffer_count(std::uint64_t count) {
  if (count >= kMaxBufferElements) orlix::invariant_failure("capacity overflow");
}

// A new tensor of `shape` (holding `count` elements) with fn(i) at each row-major position i, written straight
// into the tensor's own storage.
template <class F>
TensorData filled_tensor(orlix::ShapeVec shape, std::uint64_t count, F&& fn) {
  check_buffer_count(count);
  return TensorData::from_fn(std::move(shape), std::forward<F>(fn));
}

Outcome<Ref> wrap(TensorData data, bool requires_grad) {
  return create_py_object_Tensor(leaf_var(std::move(data), requires_grad));
}

// 64-bit float to unsigned 64-bit with saturation: NaN and negatives give 0, too large gives the maximum.
std::uint64_t saturating_count(double c) {
  if (!(c > 0.0)) return 0;
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

// ---- eye(n, requires_grad=False) ------------------------------------------------------------------------
constexpr const char* kEyeParams[] = {"n", "requires_grad"};
constexpr FunctionSignature kEye{"eye", kEyeParams, 2, 1};

Outcome<Ref> eye(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kEye);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(n, a.convert(0, to_u64));
  ORLIX_PY_LET(rg, a.convert_or(1, false, to_bool));
  const std::uint64_t size = *n;
  auto layout = zuna::c_contiguous_layout<2>({size, size});
  if (!layout) zuna::expect_failed("C-contiguous layout must construct", layout.error());
  check_buffer_count(size * size);
  TensorData data = TensorData::zeros(orlix::ShapeVec{size, size});
  // The diagonal of a row-major n x n matrix sits at every (n + 1)-th flat position.
  std::span<double> out = data.mut_elements();
  for (std::uint64_t row = 0; row < size; ++row) out[row * (size + 1)] = 1.0;
  return wrap(std::move(data), *rg);
}

// ---- full(shape, value, requires_grad=False) --------------------------------------------------------------
constexpr const char* kFullParams[] = {"shape", "value", "requires_grad"};
constexpr FunctionSignature kFull{"full", kFullParams, 3, 2};

Outcome<Ref> full(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kFull);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(shape, a.convert(0, to_shape));
  ORLIX_PY_LET(value, a.convert(1, to_f64));
  ORLIX_PY_LET(rg, a.convert_or(2, false, to_bool));
  return wrap(TensorData::full(*shape, *value), *rg);
}

// ---- ones / zeros (shape, requires_grad=False) -------------------------------------------------------------
constexpr const char* kShapeParams[] = {"shape", "requires_grad"};
constexpr FunctionSignature kOnes{"ones", kShapeParams, 2, 1};
constexpr FunctionSignature kZeros{"zeros", kShapeParams, 2, 1};

template <const FunctionSignature& Sig, bool One>
Outcome<Ref> filled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(shape, a.convert(0, to_shape));
  ORLIX_PY_LET(rg, a.convert_or(1, false, to_bool));
  TensorData data = One ? TensorData::ones_vec(std::move(*shape)) : TensorData::zeros_vec(std::move(*shape));
  return wrap(std::move(data), *rg);
}

// ---- ones_like / zeros_like (input, requires_grad=False) ---------------------------------------------------
constexpr const char* kLikeParams[] = {"input", "requires_grad"};
constexpr FunctionSignature kOnesLike{"ones_like", kLikeParams, 2, 1};
constexpr FunctionSignature kZerosLike{"zeros_like", kLikeParams, 2, 1};

template <const FunctionSignature& Sig, bool One>
Outcome<Ref> filled_like(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(rg, a.convert_or(1, false, to_bool));
  // Only the extents are read: the result is contiguous and has its own history (none).
  std::vector<std::uint64_t> shape((*input)->data.shape().begin(), (*input)->data.shape().end());
  TensorData data = One ? TensorData::ones_vec(std::move(shape)) : TensorData::zeros_vec(std::move(shape));
  return wrap(std::move(data), *rg);
}

// ---- arange(start, end, step=1.0) --------------------------------------------------------------------------
constexpr const char* kArangeParams[] = {"start", "end", "step"};
constexpr FunctionSignature kArange{"arange", kArangeParams, 3, 2};

Outcome<Ref> arange(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kArange);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(start, a.convert(0, to_f64));
  ORLIX_PY_LET(end, a.convert(1, to_f64));
  ORLIX_PY_LET(step, a.convert_or(2, 1.0, to_f64));
  const double q = (*end - *start) / *step;
  const std::uint64_t count = saturating_count(std::ceil(q));
  return wrap(filled_tensor(orlix::ShapeVec{count}, count,
                            [&](std::uint64_t i) {
                              const double product = static_cast<double>(i) * *step;  // rounded on its own: no FMA
                              return product + *start;
                            }),
              false);
}

// ---- linspace / logspace / geomspace ------------------------------------------------------------------------
constexpr const char* kSpaceParams[] = {"start", "end", "steps"};
constexpr FunctionSignature kLinspace{"linspace", kSpaceParams, 3, 3};
constexpr FunctionSignature kGeomspace{"geomspace", kSpaceParams, 3, 3};
constexpr const char* kLogspaceParams[] = {"start", "end", "steps", "base"};
constexpr FunctionSignature kLogspace{"logspace", kLogspaceParams, 4, 3};

// Evenly spaced exponents/values: ((i * d) / (steps - 1)) + start, each step rounded.
double spaced(std::uint64_t i, double d, std::uint64_t steps, double start) {
  const double scaled = static_cast<double>(i) * d;
  const double ratio = scaled / static_cast<double>(steps - 1);
  return ratio + start;
}

Outcome<Ref> linspace(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kLinspace);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(start, a.convert(0, to_f64));
  ORLIX_PY_LET(end, a.convert(1, to_f64));
  ORLIX_PY_LET(steps, a.convert(2, to_u64));
  const double d = *end - *start;
  return wrap(filled_tensor(orlix::ShapeVec{*steps}, *steps,
                            [&](std::uint64_t i) { return *steps == 1 ? *start : spaced(i, d, *steps, *start); }),
              false);
}

Outcome<Ref> logspace(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kLogspace);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(start, a.convert(0, to_f64));
  ORLIX_PY_LET(end, a.convert(1, to_f64));
  ORLIX_PY_LET(steps, a.convert(2, to_u64));
  ORLIX_PY_LET(base, a.convert_or(3, 10.0, to_f64));
  const double d = *end - *start;
  return wrap(filled_tensor(orlix::ShapeVec{*steps}, *steps,
                            [&](std::uint64_t i) {
                              return std::pow(*base, *steps == 1 ? *start : spaced(i, d, *steps, *start));
                            }),
              false);
}

Outcome<Ref> geomspace(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kGeomspace);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(start, a.convert(0, to_f64));
  ORLIX_PY_LET(end, a.convert(1, to_f64));
  ORLIX_PY_LET(steps, a.convert(2, to_u64));
  // Both checks come before `steps` is looked at.
  if (*start == 0.0 || *end == 0.0) return value_error("geomspace requires non-zero start/end");
  const double s = std::copysign(1.0, *start);
  const double t = std::isnan(*end) ? std::nan("") : std::copysign(1.0, *end);
  if (std::isnan(*start) || !(s == t)) return value_error("geomspace requires start/end to have the same sign");
  // The ratio is only defined (and only computed) for two steps or more.
  const double r = *steps >= 2 ? std::pow(std::fabs(*end / *start), 1.0 / static_cast<double>(*steps - 1)) : 0.0;
  return wrap(filled_tensor(orlix::ShapeVec{*steps}, *steps,
                            [&](std::uint64_t i) {
                              return *steps == 1 ? *start : std::pow(r, static_cast<double>(i)) * *start;
                            }),
              false);
}

}  // namespace

PyMethodDef constructor_functions[] = {
    fast_method<eye>("eye", "eye(n, requires_grad=False)\n--\n\nThe n x n identity matrix."),
    fast_method<full>("full", "full(shape, value, requires_grad=False)\n--\n\nA tensor of the given shape with every element equal to value."),
    fast_method<filled<kOnes, true>>("ones", "ones(shape, requires_grad=False)\n--\n\nA tensor of the given shape filled with 1.0."),
    fast_method<filled<kZeros, false>>("zeros", "zeros(shape, requires_grad=False)\n--\n\nA tensor of the given shape filled with 0.0."),
    fast_method<filled_like<kOnesLike, true>>("ones_like", "ones_like(input, requires_grad=False)\n--\n\nA tensor of the input's shape filled with 1.0."),
    fast_method<filled_like<kZerosLike, false>>("zeros_like", "zeros_like(input, requires_grad=False)\n--\n\nA tensor of the input's shape filled with 0.0."),
    fast_method<arange>("arange", "arange(start, end, step=1.0)\n--\n\nValues from start toward end (excluded) in steps of step, as a vector."),
    fast_method<linspace>("linspace", "linspace(start, end, steps)\n--\n\nsteps values evenly spaced from start to end (both included)."),
    fast_method<logspace>("logspace", "logspace(start, end, steps, base=10.0)\n--\n\nsteps values base^x for x evenly spaced from start to end."),
    fast_method<geomspace>("geomspace", "geomspace(start, end, steps)\n--\n\nsteps values in geometric progression from start to end."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
