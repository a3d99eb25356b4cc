// Gradient clipping: clip_grad_norm_ rescales the gradients of a list of tensors together so that their global
// Lp norm does not exceed a bound, clip_grad_value_ clamps every gradient element.
//
// Both keep the interpreter lock for the whole call and record nothing. A tensor is borrowed only while its own
// gradient is read or written; one held exclusively by another thread at that moment fails the call
// (PanicException "Already mutably borrowed: ..."), the tensors before it keeping what was done to them. Writes go
// into the gradient cell's value in place, copy-on-write: a gradient read out earlier keeps its values.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "autograd/var.hpp"
#include "base/diag.hpp"
#include "base/failure.hpp"
#include "python/arguments.hpp"
#include "python/functions/clipping.hpp"
#include "python/objects.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

// ---- clip_grad_norm_(parameters, max_norm, norm_type=2.0) ---------------------------------------------------

constexpr const char* kNormParams[] = {"parameters", "max_norm", "norm_type"};
constexpr FunctionSignature kClipNorm{"clip_grad_norm_", kNormParams, 3, 2};

Outcome<Ref> clip_grad_norm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kClipNorm);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(parameters, a.convert(0, extract_tensor_list));
  ORLIX_PY_LET(max_norm, a.convert(1, to_f64));
  ORLIX_PY_LET(norm_type, a.convert_or(2, 2.0, to_f64));
  // A NaN bound would never clip: it is refused like a non-positive one.
  if (!(*max_norm > 0.0)) {
    return value_error("clip_grad_norm_: max_norm must be positive, got " + orlix::plain_f64(*max_norm));
  }
  // Read phase: the elements of every gradient in row-major order, in list order.
  std::vector<std::vector<double>> copies;
  for (const Ref& p : *parameters) {
    const Arc<GradCell> cell = grad_cell_of(p.get());
    if (!cell) continue;
    const orlix::TensorData g = cell->snapshot();
    std::vector<double> values(g.numel());
    if (g.rank() == 0) {
      values[0] = g.storage_elements()[g.offset()];
    } else if (g.numel() != 0) {
      const orlix::TensorData d = g.contiguous();
      const std::span<const double> s = d.as_slice();
      std::copy(s.begin(), s.end(), values.begin());
    }
    copies.push_back(std::move(values));
  }
  const double p = *norm_type;
  double total = 0.0;
  if (!copies.empty()) {
    if (std::isinf(p)) {
      // The limit of the p-norm: the largest absolute value for +inf, the smallest for -inf; a NaN propagates.
      bool seen = false, nan = false;
      for (const auto& c : copies)
        for (double x : c) {
          const double m = std::fabs(x);
          if (std::isnan(m)) nan = true;
          else if (!seen || (p > 0 ? m > total : m < total)) total = m;
          seen = true;
        }
      if (nan) total = std::nan("");
    } else if (std::fabs(p - 2.0) < 1e-9) {
      double sum = -0.0;
      for (const auto& c : copies)
        for (double x : c) sum = sum + x * x;
      total = std::sqrt(sum);
    } else {
      double sum = -0.0;
      for (const auto& c : copies)
        for (double x : c) sum = sum + std::pow(std::fabs(x), p);
      total = std::pow(sum, 1.0 / p);
    }
  }
  if (total > *max_norm) {
    const double coefficient = *max_norm / (total + 1e-6);
    for (const Ref& param : *parameters) {
      const Arc<GradCell> cell = grad_cell_of(param.get());
      if (cell) map_in_place(*cell, [&](double x) { return x * coefficient; });
    }
  }
  return py_float(total);
}

// ---- clip_grad_value_(parameters, clip_value) ---------------------------------------------------------------

constexpr const char* kValueParams[] = {"parameters", "clip_value"};
constexpr FunctionSignature kClipValue{"clip_grad_value_", kValueParams, 2, 2};

Outcome<Ref> clip_grad_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kClipValue);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(parameters, a.convert(0, extract_tensor_list));
  ORLIX_PY_LET(clip_value, a.convert(1, to_f64));
  const double c = *clip_value;
  if (!(0.0 < c) && !std::isnan(c)) {
    return value_error("clip_grad_value_: clip_value must be positive, got " + orlix::plain_f64(c));
  }
  for (const Ref& param : *parameters) {
    const Arc<GradCell> cell = grad_cell_of(param.get());
    if (!cell || cell->snapshot().numel() == 0) continue;
    if (std::isnan(c)) orlix::invariant_failure("clamp bounds must be ordered numbers: min = NaN, max = NaN");
    map_in_place(*cell, [&](double x) { return x < -c ? -c : (x > c ? c : x); });
  }
  return Ref::borrow(Py_None);
}

}  // namespace

PyMethodDef clipping_functions[] = {
    fast_method<clip_grad_norm>("clip_grad_norm_",
                                "clip_grad_norm_(parameters, max_norm, norm_type=2.0)\n--\n\n"
                                "Clip the global gradient norm of a list of parameters.\n\n"
                                "Rescales gradients so that their global Lp norm does not exceed `max_norm`.\n"
                                "Returns the global norm before clipping."),
    fast_method<clip_grad_value>("clip_grad_value_",
                                 "clip_grad_value_(parameters, clip_value)\n--\n\n"
                                 "Clip each gradient's values element-wise to `[-clip_value, clip_value]`."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
