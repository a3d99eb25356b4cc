// The functional normalisations rms_norm, layer_norm, group_norm and batch_norm_1d.
//
// rms_norm, layer_norm and batch_norm_1d build the transient native value of the matching layer around copies of
// their arguments (a missing weight or bias becomes ones or zeros without grad slot) and run its forward, which
// records the graph; group_norm computes on plain values and its result never carries a gradient. None of them
// writes a tensor it was given: batch_norm_1d's running update lands in copy-on-write copies that are dropped.
// Weight, bias and running statistics may be views of any layout: the layers take them dense, so a strided one is
// read through its dense copy (for a weight or bias, a recorded copy, so that its gradient reaches the view).
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "autograd/ops/shape/transform.hpp"
#include "nn/checks.hpp"
#include "nn/normalization/batchnorm.hpp"
#include "nn/normalization/groupnorm.hpp"
#include "nn/normalization/layernorm.hpp"
#include "nn/normalization/rmsnorm.hpp"
#include "python/arguments.hpp"
#include "python/fields.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

// eps is accepted when finite and not below zero (−0.0 included).
bool acceptable_eps(double eps) { return std::isfinite(eps) && eps >= 0.0; }

bool is_vector_of(const orlix::TensorData& t, std::uint64_t n) { return t.rank() == 1 && t.shape()[0] == n; }

// The clone of an optional argument, or `fallback` (a value without grad slot).
orlix::Var given_or(const std::optional<TensorRef>& given, orlix::TensorData fallback) {
  return given ? orlix::Var(**given) : orlix::Var(std::move(fallback));
}

// A parameter as the layers take it: dense row-major. Run without the lock (the copy of a strided view is work).
orlix::Var dense(const orlix::Var& v) { return orlix_autograd::contiguous(v); }
orlix::TensorData dense(const orlix::TensorData& t) {
  return t.layout.is_dense_row_major() ? t : t.contiguous();
}

// ---- rms_norm(input, weight=None, eps=1e-8) ---------------------------------------------------------------------
constexpr const char* kRmsParams[] = {"input", "weight", "eps"};
constexpr FunctionSignature kRms{"rms_norm", kRmsParams, 3, 1, true};

Outcome<Ref> rms_norm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kRms);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(weight, a.convert_optional(1, extract_ref_Tensor));
  ORLIX_PY_LET(eps, a.convert_or(2, 1e-8, to_f64));
  if (!acceptable_eps(*eps)) return value_error("rms_norm: eps must be finite and non-negative");
  const orlix::ShapeVec& shape = (**input).data.shape();
  if (shape.size() != 2) {
    return value_error("rms_norm: input must be rank-2 [N, D], got rank " + std::to_string(shape.size()));
  }
  const std::uint64_t d = shape[1];
  if (*weight && !is_vector_of((***weight).data, d)) return value_error("rms_norm: weight must have shape [D]");
  orlix::Var w = given_or(*weight, orlix::TensorData::ones_1d(d));
  const orlix::Var x = **input;
  const double e = *eps;
  return wrap_result_Tensor(run_unlocked([&] {
    const orlix_nn::RMSNormCore core = orlix_nn::RMSNormCore::from_weight(dense(w), e);
    return core.forward(x);
  }));
}

// ---- layer_norm(input, norm_shape, weight=None, bias=None, eps=1e-5) --------------------------------------------
constexpr const char* kLayerParams[] = {"input", "norm_shape", "weight", "bias", "eps"};
constexpr FunctionSignature kLayer{"layer_norm", kLayerParams, 5, 2, true};

Outcome<Ref> layer_norm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<5> a(kLayer);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(norm_shape, a.convert(1, to_u64));
  ORLIX_PY_LET(weight, a.convert_optional(2, extract_ref_Tensor));
  ORLIX_PY_LET(bias, a.convert_optional(3, extract_ref_Tensor));
  ORLIX_PY_LET(eps, a.convert_or(4, 1e-5, to_f64));
  if (!acceptable_eps(*eps)) return value_error("layer_norm: eps must be finite and non-negative");
  const orlix::ShapeVec& shape = (**input).data.shape();
  if (shape.size() < 2) return value_error("layer_norm: input must have rank >= 2");
  const std::uint64_t d = *norm_shape;
  if (d != shape[shape.size() - 1]) {
    return value_error("layer_norm: norm_shape (" + std::to_string(d) + ") must match input last dimension (" +
                       std::to_string(shape[shape.size() - 1]) + ")");
  }
  if (*weight && !is_vector_of((***weight).data, d)) {
    return value_error("layer_norm: weight must have shape [norm_shape]");
  }
  if (*bias && !is_vector_of((***bias).data, d)) return value_error("layer_norm: bias must have shape [norm_shape]");
  orlix::Var w = given_or(*weight, orlix::TensorData::ones_1d(d));
  orlix::Var b = given_or(*bias, orlix::TensorData::zeros_1d(d));
  const orlix::Var x = **input;
  const double e = *eps;
  return wrap_result_Tensor(run_unlocked([&] {
    const orlix_nn::LayerNorm core = orlix_nn::LayerNorm::from_parameters(dense(w), dense(b), e);
    return core.forward_nd(x);
  }));
}

// ---- group_norm(input, num_groups, weight=None, bias=None, eps=1e-5) --------------------------------------------
constexpr const char* kGroupParams[] = {"input", "num_groups", "weight", "bias", "eps"};
constexpr FunctionSignature kGroup{"group_norm", kGroupParams, 5, 2, true};

Outcome<Ref> group_norm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<5> a(kGroup);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(num_groups, a.convert(1, to_u64));
  ORLIX_PY_LET(weight, a.convert_optional(2, extract_ref_Tensor));
  ORLIX_PY_LET(bias, a.convert_optional(3, extract_ref_Tensor));
  ORLIX_PY_LET(eps, a.convert_or(4, 1e-5, to_f64));
  const orlix::ShapeVec& shape = (**input).data.shape();
  if (shape.size() < 2) return value_error("group_norm: input must have at least 2 dimensions");
  const std::uint64_t g = *num_groups;
  if (g == 0) return value_error("group_norm: num_groups must be greater than 0");
  if (!acceptable_eps(*eps)) return value_error("group_norm: eps must be finite and non-negative");
  const std::uint64_t c = shape[1];
  if (c % g != 0) {
    return value_error("group_norm: channels (" + std::to_string(c) + ") must be divisible by num_groups (" +
                       std::to_string(g) + ")");
  }
  if (*weight && !is_vector_of((***weight).data, c)) return value_error("group_norm: weight must have shape [C]");
  if (*bias && !is_vector_of((***bias).data, c)) return value_error("group_norm: bias must have shape [C]");
  const orlix::TensorData x = (**input).data;
  std::optional<orlix::TensorData> w, b;
  if (*weight) w = (***weight).data;
  if (*bias) b = (***bias).data;
  const double e = *eps;
  return create_py_object_Tensor(orlix::Var(run_unlocked(
      [&] {
        if (w) w = dense(*w);
        if (b) b = dense(*b);
        return orlix_nn::group_norm(x, g, w ? &*w : nullptr, b ? &*b : nullptr, e);
      })));
}

// ---- batch_norm_1d(input, running_mean, running_var, weight=None, bias=None, training=False, momentum=0.1,
//      eps=1e-5) ----------------------------------------------------------------------------------------------------
constexpr const char* kBatchParams[] = {"input", "running_mean", "running_var", "weight",
                                        "bias",  "training",     "momentum",    "eps"};
constexpr FunctionSignature kBatch{"batch_norm_1d", kBatchParams, 8, 3, true};

Outcome<Ref> batch_norm_1d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<8> a(kBatch);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(running_mean, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(running_var, a.convert(2, extract_ref_Tensor));
  ORLIX_PY_LET(weight, a.convert_optional(3, extract_ref_Tensor));
  ORLIX_PY_LET(bias, a.convert_optional(4, extract_ref_Tensor));
  ORLIX_PY_LET(training, a.convert_or(5, false, to_bool));
  ORLIX_PY_LET(momentum, a.convert_or(6, 0.1, to_f64));
  ORLIX_PY_LET(eps, a.convert_or(7, 1e-5, to_f64));
  const std::uint64_t c = orlix_nn::extent((**input).data.shape(), 1);
  orlix::Var w = given_or(*weight, orlix::TensorData::ones_1d(c));
  orlix::Var b = given_or(*bias, orlix::TensorData::zeros_1d(c));
  orlix::TensorData rm = (**running_mean).data;
  orlix::TensorData rv = (**running_var).data;
  const orlix::Var x = **input;
  const bool train = *training;
  const double m = *momentum, e = *eps;
  return wrap_result_Tensor(run_unlocked([&] {
    orlix_nn::BatchNormCore core =
        orlix_nn::BatchNormCore::from_parameters(c, dense(w), dense(b), e, m, dense(rm), dense(rv));
    core.training = train;
    return core.forward_1d(x);
  }));
}

}  // namespace

PyMethodDef normalization_functions[] = {
    fast_method<rms_norm>(
     "rms_norm",
     "rms_norm(input, weight=None, eps=1e-8)\n--\n\nFunctional (stateless) RMS normalization.\n\n"
     "Works on 2-D inputs `[N, D]`; `weight` (\xce\xb3) defaults to ones."),
    fast_method<layer_norm>(
     "layer_norm", "layer_norm(input, norm_shape, weight=None, bias=None, eps=1e-5)\n--\n\nNormalises over the last axis (of extent norm_shape), then scales by weight and adds bias."),
    fast_method<group_norm>(
     "group_norm",
     "group_norm(input, num_groups, weight=None, bias=None, eps=1e-5)\n--\n\nFunctional (stateless) group "
     "normalization.\n\n# Shapes\n"
     "- `input`:  `[N, C, *]` where `C % num_groups == 0`\n"
     "- `weight`: optional `[C]` scale (\xce\xb3); defaults to ones\n"
     "- `bias`:   optional `[C]` shift (\xce\xb2); defaults to zeros\n"
     "- Output:   same shape as `input`"),
    fast_method<batch_norm_1d>(
     "batch_norm_1d",
     "batch_norm_1d(input, running_mean, running_var, weight=None, bias=None, training=False, momentum=0.1, "
     "eps=1e-5)\n--\n\nFunctional (stateless) batch normalization for 3-D inputs `[N, C, L]`.\n\n"
     "With `training=False` it normalizes with the supplied `running_mean` and `running_var`; in training mode it "
     "normalizes with batch statistics. The running statistics are updated inside the call but not returned, so "
     "the caller manages persistent state itself.\n\n"
     "`weight` (\xce\xb3) and `bias` (\xce\xb2) default to ones and zeros respectively."),
    kMethodEnd,
};

}  // namespace orlix::py
