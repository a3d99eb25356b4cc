// Whole-tensor and axis reductions, arg-reductions and scans, and the Tensor methods that mirror them.
//
// Each function is one body shared with its method (mirrored.hpp). The bodies convert their arguments, run
// their own checks with the lock held (raising ValueError before any work), release the lock around the
// differentiable operation, and wrap the result; results that can carry a graph are detached inside no_grad.
// Axes are unsigned: a negative axis fails its conversion with OverflowError and is never counted from the end.
#include <cstdint>
#include <string>

#include "autograd/ops/nn/softmax.hpp"
#include "autograd/ops/reduction/prod.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "autograd/ops/reduction/scan.hpp"
#include "ops/backend.hpp"
#include "autograd/ops/shape/slice.hpp"
#include "ops/reduce_all.hpp"
#include "python/functions/mirrored.hpp"
#include "python/objects.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

using orlix::Var;
using WholeForward = Var (*)(const Var&);
using AxisForward = Var (*)(const Var&, std::size_t);

// True for a tensor with at least one axis and no elements (a value without axes holds one element).
bool is_empty(const orlix::TensorData& t) { return t.rank() >= 1 && t.numel() == 0; }

// ---- sum(input), mean(input) ------------------------------------------------------------------------------

template <WholeForward F>
Outcome<Ref> whole_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return F(x); }));
}

// ---- amax(input), amin(input) -----------------------------------------------------------------------------

template <double (*Reduce)(const orlix::TensorData&)>
Outcome<Ref> extreme_all_body(MirroredArgs& a, const char* empty_message) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const orlix::TensorData& x = (**input).data;
  if (is_empty(x)) return value_error(empty_message);
  const double v = run_unlocked([&] { return Reduce(x); });
  return py_float(v);
}
Outcome<Ref> amax_body(MirroredArgs& a) {
  return extreme_all_body<orlix_ops::max_all>(a, "amax: empty tensor has no maximum");
}
Outcome<Ref> amin_body(MirroredArgs& a) {
  return extreme_all_body<orlix_ops::min_all>(a, "amin: empty tensor has no minimum");
}

// ---- max_axis(input, axis), min_axis(input, axis), log_sum_exp(input, axis) ---------------------------------

template <AxisForward F>
Outcome<Ref> axis_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(axis, a.convert(1, to_u64));
  const Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return F(x, *axis); }));
}

// ---- sum_axis(input, axis, keepdim=False), mean_axis(input, axis, keepdim=False) ----------------------------

template <AxisForward F>
Outcome<Ref> axis_keepdim_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(axis, a.convert(1, to_u64));
  ORLIX_PY_LET(keepdim, a.convert_or(2, false, to_bool));
  const Var& x = **input;
  const bool keep = *keepdim;
  const std::uint64_t ax = *axis;
  return wrap_result_Tensor(run_unlocked([&] {
    Var kept = F(x, ax);
    return keep ? kept : orlix_autograd::squeeze(kept, ax);
  }));
}

// ---- argmax(input, dim), argmin(input, dim), cumprod(input, dim): the dim is checked before any work --------

Error dim_out_of_range(const char* name, std::uint64_t dim, std::size_t rank) {
  return value_error(std::string(name) + ": dim " + std::to_string(dim) + " out of range for rank " +
                     std::to_string(rank));
}

template <bool Largest>
Outcome<Ref> arg_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert(1, to_u64));
  const orlix::TensorData& x = (**input).data;
  if (*dim >= x.rank()) return dim_out_of_range(Largest ? "argmax" : "argmin", *dim, x.rank());
  orlix::TensorData out = run_unlocked([&] { return orlix_ops::arg_axis_keepdim(x, *dim, Largest); });
  return create_py_object_Tensor(plain_var(std::move(out)));
}

Outcome<Ref> cumprod_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert(1, to_u64));
  const Var& x = **input;
  if (*dim >= x.data.rank()) return dim_out_of_range("cumprod", *dim, x.data.rank());
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::cumprod(x, *dim); }));
}

constexpr const char* kInput[] = {"input"};
constexpr const char* kInputAxis[] = {"input", "axis"};
constexpr const char* kInputAxisKeepdim[] = {"input", "axis", "keepdim"};
constexpr const char* kInputDim[] = {"input", "dim"};

ORLIX_PY_MIRRORED(sum, kInput, 1, "", "Sum of all elements, as a tensor of shape [1].")
ORLIX_PY_MIRRORED(mean, kInput, 1, "", "Mean of all elements, as a tensor of shape [1].")
ORLIX_PY_MIRRORED(amax, kInput, 1, "", "Largest element, as a float.")
ORLIX_PY_MIRRORED(amin, kInput, 1, "", "Smallest element, as a float.")
ORLIX_PY_MIRRORED(max_axis, kInputAxis, 2, ", axis", "Largest element along axis, the axis kept with extent 1.")
ORLIX_PY_MIRRORED(min_axis, kInputAxis, 2, ", axis", "Smallest element along axis, the axis kept with extent 1.")
ORLIX_PY_MIRRORED(sum_axis, kInputAxisKeepdim, 2, ", axis, keepdim=False", "Sums along axis.")
ORLIX_PY_MIRRORED(mean_axis, kInputAxisKeepdim, 2, ", axis, keepdim=False", "Means along axis.")
ORLIX_PY_MIRRORED(log_sum_exp, kInputAxis, 2, ", axis",
                  "log(sum(exp(input))) along axis, computed stably; the axis is kept with extent 1.")
ORLIX_PY_MIRRORED(prod, kInput, 1, "", "Product of all elements, as a tensor of shape [1].")
ORLIX_PY_MIRRORED(argmax, kInputDim, 2, ", dim", "Position of the largest element along dim (the first of equals).")
ORLIX_PY_MIRRORED(argmin, kInputDim, 2, ", dim", "Position of the smallest element along dim (the first of equals).")
ORLIX_PY_MIRRORED(cumsum, kInputDim, 2, ", dim", "Cumulative sums along dim.")
ORLIX_PY_MIRRORED(cumprod, kInputDim, 2, ", dim", "Cumulative products along dim.")
// The Tensor method log_softmax lives with the softmax family; the module function is this one.
ORLIX_PY_MIRRORED(log_softmax, kInputAxis, 2, ", axis", "Logarithm of the softmax along an axis.")

// X(name, body)
#define ORLIX_PY_REDUCTIONS(X)                               \
  X(sum, whole_body<orlix_autograd::sum>)                    \
  X(mean, whole_body<orlix_autograd::mean>)                  \
  X(amax, amax_body)                                         \
  X(amin, amin_body)                                         \
  X(max_axis, axis_body<orlix_autograd::max_axis>)           \
  X(min_axis, axis_body<orlix_autograd::min_axis>)           \
  X(sum_axis, axis_keepdim_body<orlix_autograd::sum_axis>)   \
  X(mean_axis, axis_keepdim_body<orlix_autograd::mean_axis>) \
  X(log_sum_exp, axis_body<orlix_autograd::log_sum_exp>)      \
  X(prod, whole_body<orlix_autograd::prod>)                    \
  X(argmax, arg_body<true>)                                    \
  X(argmin, arg_body<false>)                                   \
  X(cumsum, axis_body<orlix_autograd::cumsum>)                 \
  X(cumprod, cumprod_body)

#define ORLIX_PY_FUNCTION(name, body) ORLIX_PY_MIRRORED_FUNCTION(name, body),
#define ORLIX_PY_METHOD(name, body) ORLIX_PY_MIRRORED_METHOD(name, body),

}  // namespace

PyMethodDef reduction_functions[] = {
    ORLIX_PY_REDUCTIONS(ORLIX_PY_FUNCTION)
    ORLIX_PY_MIRRORED_FUNCTION(log_softmax, axis_body<orlix_autograd::log_softmax>),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef tensor_reduction_methods[] = {
    ORLIX_PY_REDUCTIONS(ORLIX_PY_METHOD)
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
