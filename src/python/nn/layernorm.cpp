// `LayerNorm` and `RMSNorm`: the row normalisations over the last axis, with one normalised size.
//
// Both constructors take `normalized_shape` as an integer or a sequence of one integer; eps is read first
// (None or absent gives the default). `LayerNorm.forward` takes [N, D] only, `forward_nd` any rank of 2 or more
// (leading axes folded into rows and restored, both reshapes recorded); `RMSNorm.forward` takes [N, D].
#include "python/nn/layernorm.hpp"

#include <string>
#include <utility>
#include <vector>

#include "nn/normalization/rmsnorm.hpp"

namespace orlix::py {

Outcome<PyLayerNorm> PyLayerNorm::make(std::uint64_t d, double eps) {
  orlix_nn::LayerNorm made = orlix_nn::LayerNorm::make(d, eps);
  ORLIX_PY_LET(weight, new_tensor_object(std::move(made.weight)));
  ORLIX_PY_LET(bias, new_tensor_object(std::move(made.bias)));
  return PyLayerNorm{std::move(*weight), std::move(*bias), eps};
}

orlix_nn::LayerNorm PyLayerNorm::core() const {
  orlix::Var w = clone_tensor(weight);
  orlix::Var b = clone_tensor(bias);
  return orlix_nn::LayerNorm::from_parameters(std::move(w), std::move(b), eps);
}

struct PyRMSNorm {
  static constexpr ClassDef& kClass = rms_norm_class;
  Ref weight;  // [d], ones at the start
  static constexpr std::tuple kReferences{&PyRMSNorm::weight};
  double eps = 1e-8;
  static constexpr TensorField<PyRMSNorm> kParameters[] = {{"weight", &PyRMSNorm::weight}};
};

namespace {

// The one normalised size of `normalized_shape`: an unsigned integer, or a sequence (not a str) holding exactly
// one. Another length: NotImplementedError "<Class>: multi-dim normalized_shape [2, 3] not supported<suffix>";
// anything else: TypeError "<Class>: normalized_shape must be int or sequence of ints".
Outcome<std::uint64_t> normalized_size(PyObject* o, const std::string& cls, const char* suffix) {
  if (auto d = to_u64(o)) return *d;
  if (!PyUnicode_Check(o) && PySequence_Check(o)) {
    if (auto sizes = to_sequence<std::uint64_t>(o, to_u64)) {
      if (sizes->size() == 1) return (*sizes)[0];
      const std::string listed = shape_text(orlix::ShapeVec(*sizes));
      return Error::lazy(PyExc_NotImplementedError,
                         cls + ": multi-dim normalized_shape " + listed + " not supported" + suffix);
    }
  }
  return type_error(cls + ": normalized_shape must be int or sequence of ints");
}

constexpr const char* kNewParams[] = {"normalized_shape", "eps"};

// (normalized size, eps) of a constructor call, eps first.
Outcome<std::pair<std::uint64_t, double>> row_norm_arguments(Arguments<2>& a, const char* cls, const char* suffix,
                                                             double default_eps) {
  ORLIX_PY_LET(eps, a.convert_optional(1, to_f64));
  ORLIX_PY_LET(d, normalized_size(a.slot(0), cls, suffix));
  return std::pair<std::uint64_t, double>(*d, eps->value_or(default_eps));
}

// ---- LayerNorm --------------------------------------------------------------------------------------------------

constexpr FunctionSignature kLayerNormNew{"LayerNorm.__new__", kNewParams, 2, 1};

Outcome<Ref> layer_norm_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kLayerNormNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(settings, row_norm_arguments(a, "LayerNorm", " (Orlix LayerNorm::new takes a single usize)", 1e-5));
  ORLIX_PY_LET(layer, PyLayerNorm::make(settings->first, settings->second));
  return create_py_object(std::move(*layer));
}

constexpr const char* kInput[] = {"input"};
constexpr FunctionSignature kLayerNormForward{"LayerNorm.forward", kInput, 1, 1};
constexpr FunctionSignature kLayerNormForwardNd{"LayerNorm.forward_nd", kInput, 1, 1};

template <bool AnyRank>
Outcome<Ref> layer_norm_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(AnyRank ? kLayerNormForwardNd : kLayerNormForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyLayerNorm>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const orlix_nn::LayerNorm core = (*layer)->core();
  const orlix::Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return AnyRank ? core.forward_nd(x) : core.forward(x); }));
}

PyMethodDef layer_norm_methods[] = {
    fast_method<layer_norm_forward<false>>(
        "forward",
        "forward($self, input)\n--\n\nForward pass through the LayerNorm layer.\n\n"
        "Accepts 2-D input `[N, D]`. Higher-rank inputs such as `[batch, seq, D]` go to `forward_nd`, which handles "
        "any rank \xe2\x89\xa5 2 by a transparent reshape."),
    fast_method<layer_norm_forward<true>>(
        "forward_nd",
        "forward_nd($self, input)\n--\n\nForward pass accepting any rank \xe2\x89\xa5 2 input.\n\n"
        "The normalization applies over the last dimension whatever the number of leading dimensions (for example "
        "transformer hidden states `[batch, seq, d_model]`).\n\n"
        "Every reshape is tracked, so gradients flow through the flatten \xe2\x86\x92 normalize \xe2\x86\x92 "
        "unflatten chain."),
    parameters_method<PyLayerNorm>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    zero_grad_method<PyLayerNorm>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    state_dict_method<PyLayerNorm>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyLayerNorm>("load_state_dict($self, state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    kMethodEnd,
};

PyGetSetDef layer_norm_getset[] = {
    field<&PyLayerNorm::weight>("weight", "Learnable scale (gamma), shape `[normalized_shape]`."),
    field<&PyLayerNorm::bias>("bias", "Learnable shift (beta), shape `[normalized_shape]`."),
    field<&PyLayerNorm::eps>("eps", "Numerical stability epsilon added to the denominator."),
    kGetSetEnd,
};

LayerSlots<PyLayerNorm, layer_norm_new> layer_norm_slots(layer_norm_methods, layer_norm_getset);

// ---- RMSNorm ------------------------------------------------------------------------------------------------------

constexpr FunctionSignature kRmsNormNew{"RMSNorm.__new__", kNewParams, 2, 1};

Outcome<Ref> rms_norm_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kRmsNormNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(settings, row_norm_arguments(a, "RMSNorm", "", 1e-8));
  ORLIX_PY_LET(weight, new_tensor_object(orlix::Var::leaf(orlix::TensorData::ones_1d(settings->first), true)));
  return create_py_object(PyRMSNorm{std::move(*weight), settings->second});
}

constexpr FunctionSignature kRmsNormForward{"RMSNorm.forward", kInput, 1, 1};

Outcome<Ref> rms_norm_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kRmsNormForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyRMSNorm>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  orlix::Var weight = clone_tensor((*layer)->weight);
  const double eps = (*layer)->eps;
  const orlix::Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] {
    const orlix_nn::RMSNormCore core = orlix_nn::RMSNormCore::from_weight(std::move(weight), eps);
    return core.forward(x);
  }));
}

PyMethodDef rms_norm_methods[] = {
    fast_method<rms_norm_forward>("forward", "forward($self, input)\n--\n\nForward pass through the RMSNorm layer."),
    parameters_method<PyRMSNorm>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    zero_grad_method<PyRMSNorm>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    state_dict_method<PyRMSNorm>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyRMSNorm>("load_state_dict($self, state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    kMethodEnd,
};

PyGetSetDef rms_norm_getset[] = {
    field<&PyRMSNorm::weight>("weight", "Learnable scale (gamma), shape `[normalized_shape]`."),
    field<&PyRMSNorm::eps>("eps", "Numerical stability epsilon added to the RMS denominator."),
    kGetSetEnd,
};

LayerSlots<PyRMSNorm, rms_norm_new> rms_norm_slots(rms_norm_methods, rms_norm_getset);

}  // namespace

ClassDef layer_norm_class{"LayerNorm", "(normalized_shape, eps=None)", "Python-exposed Layer Normalization layer.",
                          static_cast<int>(sizeof(Instance<PyLayerNorm>)), layer_norm_slots.slots};
ClassDef rms_norm_class{"RMSNorm", "(normalized_shape, eps=None)", "Python-exposed RMS Normalization layer.",
                        static_cast<int>(sizeof(Instance<PyRMSNorm>)), rms_norm_slots.slots};

}  // namespace orlix::py
