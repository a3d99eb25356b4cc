// `BatchNorm1d`, `BatchNorm2d` and `BatchNorm3d`: one class template over the spatial rank of the native forward.
//
// The payload holds the learnable weight and bias, the running mean and variance (saved in the state, never
// learned), the three settings and the training flag. A call clones the four tensors into a transient
// `BatchNormCore`, runs its forward without the interpreter lock and, in training mode, writes the new running
// statistics back into the layer's two tensor objects (same objects, new values). The write-back takes both
// objects exclusively before it stores either, so a statistic borrowed elsewhere fails the call (PanicException
// "Already borrowed: ...") with both statistics unchanged; the output is then discarded.
#include <array>
#include <string>
#include <utility>

#include "nn/normalization/batchnorm.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

template <int S, ClassDef& Def>
struct PyBatchNorm {
  static constexpr ClassDef& kClass = Def;
  Ref weight;        // [num_features], ones at the start
  Ref bias;          // [num_features], zeros
  Ref running_mean;  // [num_features], zeros, no grad slot
  Ref running_var;   // [num_features], ones, no grad slot
  static constexpr std::tuple kReferences{
      &PyBatchNorm::weight, &PyBatchNorm::bias, &PyBatchNorm::running_mean, &PyBatchNorm::running_var};
  std::uint64_t num_features = 0;
  double eps = 1e-5;
  double momentum = 0.1;
  bool is_training = true;
  static constexpr TensorField<PyBatchNorm> kParameters[] = {{"weight", &PyBatchNorm::weight},
                                                             {"bias", &PyBatchNorm::bias}};
  static constexpr TensorField<PyBatchNorm> kState[] = {{"weight", &PyBatchNorm::weight},
                                                        {"bias", &PyBatchNorm::bias},
                                                        {"running_mean", &PyBatchNorm::running_mean},
                                                        {"running_var", &PyBatchNorm::running_var}};

  // Clones of the four tensors, each taken under a momentary shared borrow in the order weight, bias,
  // running_mean, running_var (the statistics as values only).
  struct Clones {
    orlix::Var weight, bias;
    orlix::TensorData running_mean, running_var;
  };
  Clones clones() const {
    Clones c;
    c.weight = clone_tensor(weight);
    c.bias = clone_tensor(bias);
    c.running_mean = clone_tensor(running_mean).data;
    c.running_var = clone_tensor(running_var).data;
    return c;
  }

  static orlix::Var run(const orlix_nn::BatchNormCore& core, const orlix::Var& x) {
    if constexpr (S == 1) return core.forward_1d(x);
    else return core.forward_spatial<S>(x);
  }
};

using PyBatchNorm1d = PyBatchNorm<1, batch_norm1d_class>;
using PyBatchNorm2d = PyBatchNorm<2, batch_norm2d_class>;
using PyBatchNorm3d = PyBatchNorm<3, batch_norm3d_class>;

namespace {

constexpr const char* kNewParams[] = {"num_features", "eps", "momentum"};

template <class Payload>
Outcome<Ref> batch_norm_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(Payload::kClass.name) + ".__new__";
  static const FunctionSignature kSig{kName.c_str(), kNewParams, 3, 1};
  Arguments<3> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(num_features, a.convert(0, to_u64));
  ORLIX_PY_LET(eps, a.convert_or(1, 1e-5, to_f64));
  ORLIX_PY_LET(momentum, a.convert_or(2, 0.1, to_f64));
  const std::uint64_t n = *num_features;
  Payload layer;
  ORLIX_PY_LET(weight, new_tensor_object(orlix::Var::leaf(orlix::TensorData::ones_1d(n), true)));
  ORLIX_PY_LET(bias, new_tensor_object(orlix::Var::leaf(orlix::TensorData::zeros_1d(n), true)));
  ORLIX_PY_LET(mean, new_tensor_object(orlix::Var(orlix::TensorData::zeros_1d(n))));
  ORLIX_PY_LET(var, new_tensor_object(orlix::Var(orlix::TensorData::ones_1d(n))));
  layer.weight = std::move(*weight);
  layer.bias = std::move(*bias);
  layer.running_mean = std::move(*mean);
  layer.running_var = std::move(*var);
  layer.num_features = n;
  layer.eps = *eps;
  layer.momentum = *momentum;
  return create_py_object(std::move(layer));
}

constexpr const char* kInput[] = {"input"};

// `forward` (training flag as the layer holds it) and `eval_forward` (always the evaluation path).
template <class Payload, bool AlwaysEval>
Outcome<Ref> batch_norm_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(Payload::kClass.name) + (AlwaysEval ? ".eval_forward" : ".forward");
  static const FunctionSignature kSig{kName.c_str(), kInput, 1, 1};
  Arguments<1> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<Payload>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const Payload& l = **layer;
  const bool training = l.is_training && !AlwaysEval;
  typename Payload::Clones c = l.clones();
  const orlix::Var x = **input;
  const std::uint64_t num_features = l.num_features;
  const double eps = l.eps, momentum = l.momentum;
  struct Ran {
    orlix::Var output;
    orlix::TensorData mean, var;
  };
  Ran ran = run_unlocked([&] {
    orlix_nn::BatchNormCore core =
        orlix_nn::BatchNormCore::from_parameters(num_features, std::move(c.weight), std::move(c.bias), eps, momentum,
                                                 std::move(c.running_mean), std::move(c.running_var));
    core.training = training;
    Ran r{Payload::run(core, x), {}, {}};
    if (training) {
      r.mean = std::move(core.running_mean).take("the running mean of BatchNormCore");
      r.var = std::move(core.running_var).take("the running variance of BatchNormCore");
    }
    return r;
  });
  if (training) {
    // Both objects exclusively before either value changes.
    auto mean_object = Exclusive<orlix::Var>::momentary(l.running_mean.get());
    auto var_object = Exclusive<orlix::Var>::momentary(l.running_var.get());
    mean_object->data = std::move(ran.mean);
    var_object->data = std::move(ran.var);
  }
  return wrap_result_Tensor(std::move(ran.output));
}

constexpr const char kTrainDoc[] =
    "train($self, mode=True)\n--\n\nSwitch to training mode (batch statistics + running-stat updates).";
constexpr const char kEvalDoc[] =
    "eval($self)\n--\n\nSwitch to evaluation mode: `forward` normalizes with the frozen running statistics and "
    "stops updating them.";
constexpr const char kEvalForwardDoc[] =
    "eval_forward($self, input)\n--\n\nEval-mode forward: normalizes using `running_mean`/`running_var`, does not "
    "update them.";

template <class Payload>
constexpr std::array<PyMethodDef, 9> batch_norm_methods(const char* forward_doc) {
  return {
      train_method<&Payload::is_training>(kTrainDoc),
      eval_method<&Payload::is_training>(kEvalDoc),
      fast_method<batch_norm_forward<Payload, false>>("forward", forward_doc),
      fast_method<batch_norm_forward<Payload, true>>("eval_forward", kEvalForwardDoc),
      state_dict_method<Payload>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
      load_state_dict_method<Payload>("load_state_dict($self, state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
      parameters_method<Payload>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
      zero_grad_method<Payload>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
      kMethodEnd,
  };
}

template <class Payload>
constexpr std::array<PyGetSetDef, 9> batch_norm_getset() {
  return {
      field<&Payload::weight>("weight", "Learnable scale (gamma), shape `[num_features]`."),
      field<&Payload::bias>("bias", "Learnable shift (beta), shape `[num_features]`."),
      field<&Payload::running_mean>("running_mean", "Running mean tracked during training."),
      field<&Payload::running_var>("running_var", "Running variance tracked during training."),
      field<&Payload::num_features>("num_features", "Number of features (channels) being normalized."),
      field<&Payload::eps>("eps", "Numerical stability epsilon added to the denominator."),
      field<&Payload::momentum>("momentum", "Exponential moving-average factor for running statistics."),
      field<&Payload::is_training>("is_training",
                                   "Training mode flag: when `true`, `forward` normalizes with batch statistics and "
                                   "updates the running statistics; when `false`, it normalizes with the frozen "
                                   "running statistics."),
      kGetSetEnd,
  };
}

auto bn1d_methods =
    batch_norm_methods<PyBatchNorm1d>("forward($self, input)\n--\n\nForward pass through the BatchNorm1d layer.");
auto bn2d_methods = batch_norm_methods<PyBatchNorm2d>(
    "forward($self, input)\n--\n\nForward pass through the BatchNorm2d layer (training mode, updates running stats).");
auto bn3d_methods =
    batch_norm_methods<PyBatchNorm3d>("forward($self, input)\n--\n\nForward pass through the BatchNorm3d layer.");
auto bn1d_getset = batch_norm_getset<PyBatchNorm1d>();
auto bn2d_getset = batch_norm_getset<PyBatchNorm2d>();
auto bn3d_getset = batch_norm_getset<PyBatchNorm3d>();
LayerSlots<PyBatchNorm1d, batch_norm_new<PyBatchNorm1d>> bn1d_slots(bn1d_methods.data(), bn1d_getset.data());
LayerSlots<PyBatchNorm2d, batch_norm_new<PyBatchNorm2d>> bn2d_slots(bn2d_methods.data(), bn2d_getset.data());
LayerSlots<PyBatchNorm3d, batch_norm_new<PyBatchNorm3d>> bn3d_slots(bn3d_methods.data(), bn3d_getset.data());

constexpr const char kSignature[] = "(num_features, eps=1e-5, momentum=0.1)";

}  // namespace

ClassDef batch_norm1d_class{"BatchNorm1d", kSignature, "Python-exposed 1D Batch Normalization layer.",
                            static_cast<int>(sizeof(Instance<PyBatchNorm1d>)), bn1d_slots.slots};
ClassDef batch_norm2d_class{"BatchNorm2d", kSignature, "Python-exposed 2D Batch Normalization layer.",
                            static_cast<int>(sizeof(Instance<PyBatchNorm2d>)), bn2d_slots.slots};
ClassDef batch_norm3d_class{"BatchNorm3d", kSignature, "Python-exposed 3D Batch Normalization layer.",
                            static_cast<int>(sizeof(Instance<PyBatchNorm3d>)), bn3d_slots.slots};

}  // namespace orlix::py
