// Norms, variance and standard deviation, closeness tests, normalize and nan_to_num; the norms and the
// statistics are mirrored by Tensor methods (mirrored.hpp).
//
// Every check of a function runs with the interpreter lock held and raises ValueError before any work; the
// differentiable work runs with the lock released. isclose and allclose keep the lock for their whole loop.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "autograd/ops/reduction/norm.hpp"
#include "autograd/ops/reduction/variance.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "autograd/ops/unary.hpp"
#include "base/diag.hpp"
#include "ops/closeness.hpp"
#include "python/functions/mirrored.hpp"
#include "python/objects.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

using orlix::Var;

// An optional unsigned argument: None (given or not) or an unsigned integer.
Outcome<std::optional<std::uint64_t>> to_optional_u64(PyObject* o) {
  if (o == Py_None) return std::optional<std::uint64_t>();
  ORLIX_PY_LET(v, to_u64(o));
  return std::optional<std::uint64_t>(*v);
}

// An optional float: None (given or not) or a float.
Outcome<std::optional<double>> to_optional_f64(PyObject* o) {
  if (o == Py_None) return std::optional<double>();
  ORLIX_PY_LET(v, to_f64(o));
  return std::optional<double>(*v);
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// "{name}: axis {axis} out of range for rank {rank}", then "{name}: axis {axis} has zero elements".
std::optional<Error> check_reduction_axis(const char* name, const orlix::TensorData& t, std::uint64_t axis) {
  if (axis >= t.rank()) {
    return value_error(std::string(name) + ": axis " + std::to_string(axis) + " out of range for rank " +
                       std::to_string(t.rank()));
  }
  if (t.shape()[axis] == 0) return value_error(std::string(name) + ": axis " + std::to_string(axis) + " has zero elements");
  return std::nullopt;
}

std::optional<Error> check_variance_count(const char* name, std::uint64_t n, bool unbiased) {
  if (n == 0) return value_error(std::string(name) + ": empty tensors have no variance");
  if (n == 1 && unbiased) return value_error(std::string(name) + ": unbiased variance of a single element divides by zero");
  return std::nullopt;
}

// A reduction's kept axis removed unless `keepdim`, through a recorded reshape; the shape [1] when that would
// leave no axis (results that can carry a graph never have rank 0).
Var squeeze_reduced_axis(Var v, std::uint64_t axis, bool keepdim) {
  if (keepdim) return v;
  orlix::ShapeVec shape;
  for (std::size_t d = 0; d < v.data.rank(); ++d)
    if (d != axis) shape.push_back(v.data.shape()[d]);
  if (shape.empty()) shape.push_back(1);
  return orlix_autograd::reshape(v, std::move(shape));
}

// ---- norm(input), vector_norm(input, ord=2.0, axis=None, keepdim=False) -------------------------------------

Outcome<Ref> norm_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::norm_l2(x); }));
}

Outcome<Ref> vector_norm_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(ord, a.convert_or(1, 2.0, to_f64));
  ORLIX_PY_LET(axis, a.convert_or(2, std::optional<std::uint64_t>(), to_optional_u64));
  ORLIX_PY_LET(keepdim, a.convert_or(3, false, to_bool));
  const Var& x = **input;
  const double p = *ord;
  if (!finite_positive(p)) return value_error("vector_norm: ord must be a finite positive number, got " + orlix::plain_f64(p));
  if (x.data.numel() == 0) return value_error("vector_norm: empty tensors have no norm");
  if (!*axis) return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::vector_norm(x, p); }));
  const std::uint64_t ax = **axis;
  if (auto e = check_reduction_axis("vector_norm", x.data, ax)) return std::move(*e);
  Var r = run_unlocked([&] { return orlix_autograd::norm_p_axis(x, p, ax); });
  return wrap_result_Tensor(squeeze_reduced_axis(std::move(r), ax, *keepdim));
}

// ---- var, std, var_mean, std_mean (input, unbiased=True, axis=None, keepdim=False) --------------------------

enum class Stat { Var, Std, VarMean, StdMean };

template <Stat S>
Outcome<Ref> statistic_body(MirroredArgs& a) {
  constexpr const char* name = S == Stat::Var ? "var" : S == Stat::Std ? "std" : S == Stat::VarMean ? "var_mean" : "std_mean";
  constexpr bool root = S == Stat::Std || S == Stat::StdMean;
  constexpr bool with_mean = S == Stat::VarMean || S == Stat::StdMean;
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(unbiased, a.convert_or(1, true, to_bool));
  ORLIX_PY_LET(axis, a.convert_or(2, std::optional<std::uint64_t>(), to_optional_u64));
  ORLIX_PY_LET(keepdim, a.convert_or(3, false, to_bool));
  const Var& x = **input;
  if (!*axis) {
    if (auto e = check_variance_count(name, x.data.numel(), *unbiased)) return std::move(*e);
  } else {
    if (auto e = check_reduction_axis(name, x.data, **axis)) return std::move(*e);
    if (auto e = check_variance_count(name, x.data.shape()[**axis], *unbiased)) return std::move(*e);
  }
  auto [first, mean] = run_unlocked([&] {
    std::pair<Var, Var> r = *axis ? orlix_autograd::var_mean_axis(x, **axis, *unbiased)
                                  : orlix_autograd::var_mean(x, *unbiased);
    if (root) r.first = orlix_autograd::sqrt(r.first);
    return r;
  });
  if (*axis) {
    first = squeeze_reduced_axis(std::move(first), **axis, *keepdim);
    if (with_mean) mean = squeeze_reduced_axis(std::move(mean), **axis, *keepdim);
  }
  ORLIX_PY_LET(a0, wrap_result_Tensor(std::move(first)));
  if (!with_mean) return std::move(*a0);
  ORLIX_PY_LET(a1, wrap_result_Tensor(std::move(mean)));
  std::vector<Ref> items;
  items.push_back(std::move(*a0));
  items.push_back(std::move(*a1));
  return tuple_from_objects(std::move(items));
}

constexpr const char* kInput[] = {"input"};
constexpr const char* kVectorNorm[] = {"input", "ord", "axis", "keepdim"};
constexpr const char* kStatistic[] = {"input", "unbiased", "axis", "keepdim"};

ORLIX_PY_MIRRORED(norm, kInput, 1, "", "Euclidean norm of all elements, as a tensor of shape [1].")
ORLIX_PY_MIRRORED(vector_norm, kVectorNorm, 1, ", ord=2.0, axis=None, keepdim=False",
                  "p-norm (finite p > 0) of all elements, or along axis.")
ORLIX_PY_MIRRORED(var, kStatistic, 1, ", unbiased=True, axis=None, keepdim=False",
                  "Variance of all elements, or along axis.")
ORLIX_PY_MIRRORED(std, kStatistic, 1, ", unbiased=True, axis=None, keepdim=False",
                  "Standard deviation of all elements, or along axis.")
ORLIX_PY_MIRRORED(var_mean, kStatistic, 1, ", unbiased=True, axis=None, keepdim=False",
                  "(variance, mean) of all elements, or along axis.")
ORLIX_PY_MIRRORED(std_mean, kStatistic, 1, ", unbiased=True, axis=None, keepdim=False",
                  "(standard deviation, mean) of all elements, or along axis.")

// X(name, body)
#define ORLIX_PY_STATISTICS(X)              \
  X(norm, norm_body)                        \
  X(vector_norm, vector_norm_body)          \
  X(var, statistic_body<Stat::Var>)         \
  X(std, statistic_body<Stat::Std>)         \
  X(var_mean, statistic_body<Stat::VarMean>) \
  X(std_mean, statistic_body<Stat::StdMean>)

#define ORLIX_PY_FUNCTION(name, body) ORLIX_PY_MIRRORED_FUNCTION(name, body),
#define ORLIX_PY_METHOD(name, body) ORLIX_PY_MIRRORED_METHOD(name, body),

// ---- isclose(a, b, rtol=1e-5, atol=1e-8), allclose(a, b, rtol=1e-5, atol=1e-8) ------------------------------

constexpr const char* kCloseParams[] = {"a", "b", "rtol", "atol"};
constexpr FunctionSignature kIsclose{"isclose", kCloseParams, 4, 2};
constexpr FunctionSignature kAllclose{"allclose", kCloseParams, 4, 2};

struct CloseArgs {
  TensorRef a, b;
  double rtol, atol;
};

Outcome<CloseArgs> close_args(const FunctionSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  Arguments<4> p(sig);
  ORLIX_PY_TRY(p.bind(args, nargs, kwnames));
  ORLIX_PY_LET(a, p.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(b, p.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(rtol, p.convert_or(2, 1e-5, to_f64));
  ORLIX_PY_LET(atol, p.convert_or(3, 1e-8, to_f64));
  const orlix::ShapeVec& sa = (**a).data.shape();
  const orlix::ShapeVec& sb = (**b).data.shape();
  if (!(sa == sb)) return value_error("isclose: shape mismatch " + shape_text(sa) + " vs " + shape_text(sb));
  return CloseArgs{std::move(*a), std::move(*b), *rtol, *atol};
}

Outcome<Ref> isclose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ORLIX_PY_LET(c, close_args(kIsclose, args, nargs, kwnames));
  return create_py_object_Tensor(plain_var(orlix_ops::isclose(c->a->data, c->b->data, c->rtol, c->atol)));
}

Outcome<Ref> allclose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ORLIX_PY_LET(c, close_args(kAllclose, args, nargs, kwnames));
  return py_bool(orlix_ops::allclose(c->a->data, c->b->data, c->rtol, c->atol));
}

// ---- normalize(input, p=2.0, dim=1, eps=1e-12) --------------------------------------------------------------

constexpr const char* kNormalizeParams[] = {"input", "p", "dim", "eps"};
constexpr FunctionSignature kNormalize{"normalize", kNormalizeParams, 4, 1};

Outcome<Ref> normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kNormalize);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(p, a.convert_or(1, 2.0, to_f64));
  ORLIX_PY_LET(dim, a.convert_or(2, std::uint64_t{1}, to_u64));
  ORLIX_PY_LET(eps, a.convert_or(3, 1e-12, to_f64));
  const Var& x = **input;
  if (*dim >= x.data.rank()) {
    return value_error("normalize: dim " + std::to_string(*dim) + " out of range for rank " + std::to_string(x.data.rank()));
  }
  if (!finite_positive(*p)) return value_error("normalize: p must be positive finite, got " + orlix::plain_f64(*p));
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::normalize(x, *p, *dim, *eps); }));
}

// ---- nan_to_num(input, nan=0.0, posinf=None, neginf=None) ---------------------------------------------------

constexpr const char* kNanToNumParams[] = {"input", "nan", "posinf", "neginf"};
constexpr FunctionSignature kNanToNum{"nan_to_num", kNanToNumParams, 4, 1};

Outcome<Ref> nan_to_num(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr double kMax = std::numeric_limits<double>::max();
  Arguments<4> a(kNanToNum);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(nan, a.convert_or(1, 0.0, to_f64));
  ORLIX_PY_LET(posinf, a.convert_or(2, std::optional<double>(), to_optional_f64));
  ORLIX_PY_LET(neginf, a.convert_or(3, std::optional<double>(), to_optional_f64));
  const orlix::TensorData& x = (**input).data;
  orlix::TensorData out = run_unlocked(
      [&] { return orlix_ops::nan_to_num(x, *nan, posinf->value_or(kMax), neginf->value_or(-kMax)); });
  return create_py_object_Tensor(plain_var(std::move(out)));
}

}  // namespace

PyMethodDef statistics_functions[] = {
    fast_method<isclose>("isclose", "isclose(a, b, rtol=1e-5, atol=1e-8)\n--\n\n"
                                    "1.0 where |a - b| <= |b| * rtol + atol, else 0.0 (shapes must be equal)."),
    fast_method<allclose>("allclose", "allclose(a, b, rtol=1e-5, atol=1e-8)\n--\n\n"
                                      "True when every element of a is close to the one of b, as isclose."),
    fast_method<normalize>("normalize", "normalize(input, p=2.0, dim=1, eps=1e-12)\n--\n\n"
                                        "input divided by max(its p-norm along dim, eps)."),
    fast_method<nan_to_num>("nan_to_num", "nan_to_num(input, nan=0.0, posinf=None, neginf=None)\n--\n\n"
                                          "NaN and infinite elements replaced by finite values."),
    ORLIX_PY_STATISTICS(ORLIX_PY_FUNCTION)
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef tensor_statistics_methods[] = {
    ORLIX_PY_STATISTICS(ORLIX_PY_METHOD)
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
