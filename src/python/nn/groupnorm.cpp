// `GroupNorm`: group normalisation with a per-channel scale and shift. The group count is checked on every
// forward (the supported counts and the divisibility of the channel count), not at construction.
#include <utility>

#include "nn/normalization/affine_norm.hpp"
#include "nn/normalization/groupnorm.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyGroupNorm {
  static constexpr ClassDef& kClass = group_norm_class;
  Ref weight;  // [num_features], ones at the start
  Ref bias;    // [num_features], zeros
  static constexpr std::tuple kReferences{&PyGroupNorm::weight, &PyGroupNorm::bias};
  std::uint64_t num_groups = 1;
  std::uint64_t num_features = 0;  // the constructor's num_channels
  double eps = 1e-5;
  static constexpr TensorField<PyGroupNorm> kParameters[] = {{"weight", &PyGroupNorm::weight},
                                                             {"bias", &PyGroupNorm::bias}};
};

namespace {

constexpr const char* kNewParams[] = {"num_groups", "num_channels", "eps"};
constexpr FunctionSignature kNew{"GroupNorm.__new__", kNewParams, 3, 2};

Outcome<Ref> group_norm_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(num_groups, a.convert(0, to_u64));
  ORLIX_PY_LET(num_channels, a.convert(1, to_u64));
  ORLIX_PY_LET(eps, a.convert_or(2, 1e-5, to_f64));
  orlix_nn::AffineNormCore made = orlix_nn::AffineNormCore::make(*num_channels, *eps);
  PyGroupNorm layer;
  ORLIX_PY_LET(weight, new_tensor_object(std::move(made.weight)));
  ORLIX_PY_LET(bias, new_tensor_object(std::move(made.bias)));
  layer.weight = std::move(*weight);
  layer.bias = std::move(*bias);
  layer.num_groups = *num_groups;
  layer.num_features = *num_channels;
  layer.eps = *eps;
  return create_py_object(std::move(layer));
}

constexpr const char* kInput[] = {"input"};
constexpr FunctionSignature kForward{"GroupNorm.forward", kInput, 1, 1};

Outcome<Ref> forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyGroupNorm>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  orlix::Var weight = clone_tensor((*layer)->weight);
  orlix::Var bias = clone_tensor((*layer)->bias);
  const orlix::Var x = **input;
  const PyGroupNorm& l = **layer;
  const std::uint64_t groups = l.num_groups, features = l.num_features;
  const double eps = l.eps;
  return wrap_result_Tensor(run_unlocked(
      [&] { return orlix_nn::group_norm_dispatch(std::move(weight), std::move(bias), x, groups, features, eps); }));
}

PyMethodDef group_norm_methods[] = {
    fast_method<forward>("forward", "forward($self, input)\n--\n\nForward pass through GroupNorm."),
    state_dict_method<PyGroupNorm>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyGroupNorm>("load_state_dict($self, state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    parameters_method<PyGroupNorm>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    zero_grad_method<PyGroupNorm>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    kMethodEnd,
};

PyGetSetDef group_norm_getset[] = {
    field<&PyGroupNorm::weight>("weight", "Trainable scale (gamma), shape `[num_features]`."),
    field<&PyGroupNorm::bias>("bias", "Trainable shift (beta), shape `[num_features]`."),
    field<&PyGroupNorm::num_groups>("num_groups", "Number of groups to divide the channels into."),
    field<&PyGroupNorm::num_features>("num_features", "Total number of channels (must be divisible by `num_groups`)."),
    field<&PyGroupNorm::eps>("eps", "Numerical stability epsilon added to the denominator."),
    kGetSetEnd,
};

LayerSlots<PyGroupNorm, group_norm_new> group_norm_slots(group_norm_methods, group_norm_getset);

}  // namespace

ClassDef group_norm_class{
    "GroupNorm",
    "(num_groups, num_channels, eps=1e-5)",
    "Python-exposed Group Normalization layer.\n"
    "\n"
    "The channel count is given to the constructor as `num_channels` and read back as the attribute\n"
    "`num_features`. The supported values of `num_groups` are 1, 2, 4, 8, 16, 32 and 64, checked when\n"
    "`forward` runs; `num_features` must be divisible by `num_groups`.",
    static_cast<int>(sizeof(Instance<PyGroupNorm>)),
    group_norm_slots.slots,
};

}  // namespace orlix::py
