// `InstanceNorm1d`, `InstanceNorm2d` and `InstanceNorm3d`: one class template over the number of axes after the
// channel axis that a forward folds into each (sample, channel) row. No running statistics and no modes; the
// parameters are reached only through `parameters()` (no attributes).
#include <array>
#include <string>
#include <utility>

#include "nn/normalization/affine_norm.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

template <int Folded, ClassDef& Def>
struct PyInstanceNorm {
  static constexpr ClassDef& kClass = Def;
  Ref weight;  // [num_features], ones at the start
  Ref bias;    // [num_features], zeros
  static constexpr std::tuple kReferences{&PyInstanceNorm::weight, &PyInstanceNorm::bias};
  std::uint64_t num_features = 0;
  double eps = 1e-5;
  static constexpr TensorField<PyInstanceNorm> kParameters[] = {{"weight", &PyInstanceNorm::weight},
                                                                {"bias", &PyInstanceNorm::bias}};
};

using PyInstanceNorm1d = PyInstanceNorm<1, instance_norm1d_class>;
using PyInstanceNorm2d = PyInstanceNorm<2, instance_norm2d_class>;
using PyInstanceNorm3d = PyInstanceNorm<3, instance_norm3d_class>;

namespace {

constexpr const char* kNewParams[] = {"num_features", "eps"};

template <class Payload>
Outcome<Ref> instance_norm_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(Payload::kClass.name) + ".__new__";
  static const FunctionSignature kSig{kName.c_str(), kNewParams, 2, 1};
  Arguments<2> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(num_features, a.convert(0, to_u64));
  ORLIX_PY_LET(eps, a.convert_or(1, 1e-5, to_f64));
  orlix_nn::AffineNormCore made = orlix_nn::AffineNormCore::make(*num_features, *eps);
  Payload layer;
  ORLIX_PY_LET(weight, new_tensor_object(std::move(made.weight)));
  ORLIX_PY_LET(bias, new_tensor_object(std::move(made.bias)));
  layer.weight = std::move(*weight);
  layer.bias = std::move(*bias);
  layer.num_features = *num_features;
  layer.eps = *eps;
  return create_py_object(std::move(layer));
}

template <int Folded, class Payload>
Outcome<Ref> instance_norm_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return input_forward<Payload>(self, args, nargs, kwnames, [](const Payload& layer, const orlix::Var& input) {
    orlix::Var weight = clone_tensor(layer.weight);
    orlix::Var bias = clone_tensor(layer.bias);
    const orlix::Var x = input;
    const std::uint64_t num_features = layer.num_features;
    const double eps = layer.eps;
    return wrap_result_Tensor(run_unlocked([&] {
      const orlix_nn::AffineNormCore core =
          orlix_nn::AffineNormCore::with_parameters(std::move(weight), std::move(bias), num_features, eps);
      return orlix_nn::instance_norm_forward<Folded>(core, x);
    }));
  });
}

template <int Folded, class Payload>
constexpr std::array<PyMethodDef, 6> instance_norm_methods(const char* forward_doc) {
  return {
      fast_method<instance_norm_forward<Folded, Payload>>("forward", forward_doc),
      state_dict_method<Payload>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
      load_state_dict_method<Payload>("load_state_dict($self, state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
      parameters_method<Payload>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
      zero_grad_method<Payload>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
      kMethodEnd,
  };
}

auto in1d_methods =
    instance_norm_methods<1, PyInstanceNorm1d>("forward($self, input)\n--\n\nForward pass through InstanceNorm1d.");
auto in2d_methods =
    instance_norm_methods<2, PyInstanceNorm2d>("forward($self, input)\n--\n\nForward pass through InstanceNorm2d.");
auto in3d_methods =
    instance_norm_methods<3, PyInstanceNorm3d>("forward($self, input)\n--\n\nForward pass through InstanceNorm3d.");
PyGetSetDef no_getset[] = {kGetSetEnd};
LayerSlots<PyInstanceNorm1d, instance_norm_new<PyInstanceNorm1d>> in1d_slots(in1d_methods.data(), no_getset);
LayerSlots<PyInstanceNorm2d, instance_norm_new<PyInstanceNorm2d>> in2d_slots(in2d_methods.data(), no_getset);
LayerSlots<PyInstanceNorm3d, instance_norm_new<PyInstanceNorm3d>> in3d_slots(in3d_methods.data(), no_getset);

constexpr const char kSignature[] = "(num_features, eps=1e-5)";

}  // namespace

ClassDef instance_norm1d_class{"InstanceNorm1d", kSignature,
                               "Python-exposed Instance Normalization 1D layer.\n\n"
                               "Input shape: `[N, C]` or `[N, C, L]`.",
                               static_cast<int>(sizeof(Instance<PyInstanceNorm1d>)), in1d_slots.slots};
ClassDef instance_norm2d_class{"InstanceNorm2d", kSignature,
                               "Python-exposed Instance Normalization 2D layer.\n\nInput shape: `[N, C, H, W]`.",
                               static_cast<int>(sizeof(Instance<PyInstanceNorm2d>)), in2d_slots.slots};
ClassDef instance_norm3d_class{"InstanceNorm3d", kSignature,
                               "Python-exposed Instance Normalization 3D layer.\n\nInput shape: `[N, C, D, H, W]`.",
                               static_cast<int>(sizeof(Instance<PyInstanceNorm3d>)), in3d_slots.slots};

}  // namespace orlix::py
