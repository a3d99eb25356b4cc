// The convolution layers `Conv1d`, `Conv2d`, `Conv3d` and the transposed convolutions `ConvTranspose1d`,
// `ConvTranspose2d`, `ConvTranspose3d`: two class templates over the spatial rank S.
//
// One integer serves every spatial axis (kernel side, stride, padding, dilation, output padding). The plain
// convolutions start from an all-ones weight [out, in, k...], check stride and dilation at construction and
// again before each forward, and offer forward, state_dict, load_state_dict, parameters and zero_grad with all
// eight fields as attributes. The transposed convolutions start from a seeded uniform weight [in, out, k...],
// accept any stride and dilation, and offer only forward and parameters, with weight and bias as attributes.
#include <string>

#include "nn/conv/conv.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

namespace {

constexpr const char* kConvNames[] = {"Conv1d", "Conv2d", "Conv3d"};
constexpr const char* kTransposeNames[] = {"ConvTranspose1d", "ConvTranspose2d", "ConvTranspose3d"};

}  // namespace

template <int S>
struct PyConv {
  static constexpr ClassDef& kClass = S == 1 ? conv1d_class : S == 2 ? conv2d_class : conv3d_class;
  Ref weight;  // [out_channels, in_channels, kernel_size × S]
  Ref bias;    // [out_channels]; empty when built with bias=False
  static constexpr std::tuple kReferences{&PyConv::weight, &PyConv::bias};
  orlix_nn::ConvSettings settings;
  static constexpr TensorField<PyConv> kParameters[] = {{"weight", &PyConv::weight}, {"bias", &PyConv::bias}};
};

template <int S>
struct PyConvTranspose {
  static constexpr ClassDef& kClass =
      S == 1 ? conv_transpose1d_class : S == 2 ? conv_transpose2d_class : conv_transpose3d_class;
  Ref weight;  // [in_channels, out_channels, kernel_size × S]
  Ref bias;    // [out_channels]; empty when built with bias=False
  static constexpr std::tuple kReferences{&PyConvTranspose::weight, &PyConvTranspose::bias};
  orlix_nn::ConvTransposeSettings settings;
  static constexpr TensorField<PyConvTranspose> kParameters[] = {{"weight", &PyConvTranspose::weight},
                                                                 {"bias", &PyConvTranspose::bias}};
};

namespace {

// Attribute getters of the settings fields (the payload holds them in one record).
template <class Payload, std::uint64_t orlix_nn::ConvSettings::*Member>
Outcome<Ref> setting_getter(PyObject* self) {
  ORLIX_PY_LET(borrow, Shared<Payload>::extract(self));
  return py_int((**borrow).settings.*Member);
}

template <class Payload, std::uint64_t orlix_nn::ConvSettings::*Member>
constexpr PyGetSetDef setting(const char* name, const char* doc) {
  return PyGetSetDef{name, &getter_entry<setting_getter<Payload, Member>>, nullptr, doc, nullptr};
}

// The payload of a new layer: its parameters moved into new Tensor objects, weight first.
template <class Payload, class Settings>
Outcome<Ref> new_layer(orlix::Var weight, std::optional<orlix::Var> bias, const Settings& settings) {
  ORLIX_PY_LET(w, new_tensor_object(std::move(weight)));
  ORLIX_PY_LET(b, new_optional_tensor_object(std::move(bias)));
  return create_py_object(Payload{std::move(*w), std::move(*b), settings});
}

constexpr const char* kConvParams[] = {"in_channels", "out_channels", "kernel_size", "stride",
                                       "padding",     "dilation",     "bias"};

template <int S>
Outcome<Ref> conv_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(kConvNames[S - 1]) + ".__new__";
  static const FunctionSignature kSig{kName.c_str(), kConvParams, 7, 3};
  Arguments<7> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  orlix_nn::ConvSettings s;
  ORLIX_PY_LET(in_channels, a.convert(0, to_u64));
  ORLIX_PY_LET(out_channels, a.convert(1, to_u64));
  ORLIX_PY_LET(kernel_size, a.convert(2, to_u64));
  ORLIX_PY_LET(stride, a.convert_or(3, std::uint64_t{1}, to_u64));
  ORLIX_PY_LET(padding, a.convert_or(4, std::uint64_t{0}, to_u64));
  ORLIX_PY_LET(dilation, a.convert_or(5, std::uint64_t{1}, to_u64));
  ORLIX_PY_LET(bias, a.convert_or(6, true, to_bool));
  s = {*in_channels, *out_channels, *kernel_size, *stride, *padding, *dilation};
  orlix_nn::check_stride_dilation(s.stride, s.dilation);
  std::optional<orlix::Var> b;
  orlix::Var w = orlix_nn::conv_weight(S, s);
  if (*bias) b = orlix_nn::conv_bias(s.out_channels);
  return new_layer<PyConv<S>>(std::move(w), std::move(b), s);
}

constexpr const char* kTransposeParams[] = {"in_channels", "out_channels",   "kernel_size", "stride",
                                            "padding",     "output_padding", "dilation",    "bias"};

template <int S>
Outcome<Ref> conv_transpose_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(kTransposeNames[S - 1]) + ".__new__";
  static const FunctionSignature kSig{kName.c_str(), kTransposeParams, 8, 3};
  Arguments<8> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(in_channels, a.convert(0, to_u64));
  ORLIX_PY_LET(out_channels, a.convert(1, to_u64));
  ORLIX_PY_LET(kernel_size, a.convert(2, to_u64));
  ORLIX_PY_LET(stride, a.convert_or(3, std::uint64_t{1}, to_u64));
  ORLIX_PY_LET(padding, a.convert_or(4, std::uint64_t{0}, to_u64));
  ORLIX_PY_LET(output_padding, a.convert_or(5, std::uint64_t{0}, to_u64));
  ORLIX_PY_LET(dilation, a.convert_or(6, std::uint64_t{1}, to_u64));
  ORLIX_PY_LET(bias, a.convert_or(7, true, to_bool));
  const orlix_nn::ConvTransposeSettings s{*in_channels, *out_channels,   *kernel_size, *stride,
                                          *padding,     *output_padding, *dilation};
  orlix::Var w = orlix_nn::conv_transpose_weight(S, s);
  std::optional<orlix::Var> b;
  if (*bias) b = orlix_nn::conv_bias(s.out_channels);
  return new_layer<PyConvTranspose<S>>(std::move(w), std::move(b), s);
}

constexpr const char* kInput[] = {"input"};

template <int S>
Outcome<Ref> conv_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(kConvNames[S - 1]) + ".forward";
  static const FunctionSignature kSig{kName.c_str(), kInput, 1, 1};
  Arguments<1> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyConv<S>>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const orlix::Var weight = clone_tensor((*layer)->weight);
  const std::optional<orlix::Var> bias = clone_optional_tensor((*layer)->bias);
  const orlix::Var& x = **input;
  const orlix_nn::ConvSettings s = (*layer)->settings;
  orlix_nn::check_stride_dilation(s.stride, s.dilation);
  return wrap_result_Tensor(run_unlocked([&] {
    return orlix_nn::conv_forward<S>(kConvNames[S - 1], s, x, weight, bias ? &*bias : nullptr);
  }));
}

template <int S>
Outcome<Ref> conv_transpose_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(kTransposeNames[S - 1]) + ".forward";
  static const FunctionSignature kSig{kName.c_str(), kInput, 1, 1};
  Arguments<1> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyConvTranspose<S>>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const orlix::Var weight = clone_tensor((*layer)->weight);
  const std::optional<orlix::Var> bias = clone_optional_tensor((*layer)->bias);
  const orlix::Var& x = **input;
  const orlix_nn::ConvTransposeSettings s = (*layer)->settings;
  return wrap_result_Tensor(run_unlocked([&] {
    return orlix_nn::conv_transpose_forward<S>(kTransposeNames[S - 1], s, x, weight, bias ? &*bias : nullptr);
  }));
}

// ---- tables ---------------------------------------------------------------------------------------------------

constexpr const char* kForwardDocs[] = {
    "forward($self, input)\n--\n\nForward pass through the Conv1d layer.",
    "forward($self, input)\n--\n\nForward pass through the Conv2d layer.",
    "forward($self, input)\n--\n\nForward pass through the Conv3d layer.",
};
constexpr const char* kTransposeForwardDocs[] = {
    "forward($self, input)\n--\n\nForward pass through the ConvTranspose1d layer.",
    "forward($self, input)\n--\n\nForward pass through the ConvTranspose2d layer.",
    "forward($self, input)\n--\n\nForward pass through the ConvTranspose3d layer.",
};
constexpr const char* kParametersDoc = "parameters($self)\n--\n\nReturn the list of learnable parameters.";

template <int S>
PyMethodDef conv_methods[] = {
    fast_method<conv_forward<S>>("forward", kForwardDocs[S - 1]),
    state_dict_method<PyConv<S>>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyConv<S>>("load_state_dict($self, state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    parameters_method<PyConv<S>>(kParametersDoc),
    zero_grad_method<PyConv<S>>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    kMethodEnd,
};

template <int S>
PyMethodDef conv_transpose_methods[] = {
    fast_method<conv_transpose_forward<S>>("forward", kTransposeForwardDocs[S - 1]),
    parameters_method<PyConvTranspose<S>>(kParametersDoc),
    kMethodEnd,
};

constexpr const char* kWeightDocs[] = {
    "Learnable convolution weight, shape `[out_channels, in_channels, kernel_size]`.",
    "Learnable convolution weight, shape `[out_channels, in_channels, kH, kW]`.",
    "Learnable convolution weight, shape `[out_channels, in_channels, kD, kH, kW]`.",
};
constexpr const char* kKernelDocs[] = {"Kernel width.", "Square kernel side length.", "Cubic kernel side length."};
constexpr const char* kPaddingDocs[] = {"Zero-padding applied to both sides.",
                                        "Zero-padding applied to all spatial sides.",
                                        "Zero-padding applied to all spatial sides."};
constexpr const char* kBiasDoc = "Optional learnable bias, shape `[out_channels]`.";

template <int S>
PyGetSetDef conv_getset[] = {
    field<&PyConv<S>::weight>("weight", kWeightDocs[S - 1]),
    field<&PyConv<S>::bias>("bias", kBiasDoc),
    setting<PyConv<S>, &orlix_nn::ConvSettings::in_channels>("in_channels", "Number of input channels."),
    setting<PyConv<S>, &orlix_nn::ConvSettings::out_channels>("out_channels", "Number of output channels."),
    setting<PyConv<S>, &orlix_nn::ConvSettings::kernel_size>("kernel_size", kKernelDocs[S - 1]),
    setting<PyConv<S>, &orlix_nn::ConvSettings::stride>("stride", "Stride of the convolution."),
    setting<PyConv<S>, &orlix_nn::ConvSettings::padding>("padding", kPaddingDocs[S - 1]),
    setting<PyConv<S>, &orlix_nn::ConvSettings::dilation>("dilation", "Dilation factor."),
    kGetSetEnd,
};

template <int S>
PyGetSetDef conv_transpose_getset[] = {
    field<&PyConvTranspose<S>::weight>("weight", "Learnable transposed-convolution weight."),
    field<&PyConvTranspose<S>::bias>("bias", kBiasDoc),
    kGetSetEnd,
};

template <int S>
LayerSlots<PyConv<S>, conv_new<S>> conv_slots(conv_methods<S>, conv_getset<S>);
template <int S>
LayerSlots<PyConvTranspose<S>, conv_transpose_new<S>> conv_transpose_slots(conv_transpose_methods<S>,
                                                                           conv_transpose_getset<S>);

constexpr const char* kConvSignature = "(in_channels, out_channels, kernel_size, stride=1, padding=0, dilation=1, bias=True)";
constexpr const char* kTransposeSignature =
    "(in_channels, out_channels, kernel_size, stride=1, padding=0, output_padding=0, dilation=1, bias=True)";

}  // namespace

ClassDef conv1d_class{"Conv1d", kConvSignature, "Python-exposed 1D Convolution layer.",
                      static_cast<int>(sizeof(Instance<PyConv<1>>)), conv_slots<1>.slots};
ClassDef conv2d_class{"Conv2d", kConvSignature, "Python-exposed 2D Convolution layer.",
                      static_cast<int>(sizeof(Instance<PyConv<2>>)), conv_slots<2>.slots};
ClassDef conv3d_class{"Conv3d", kConvSignature, "Python-exposed 3D Convolution layer.",
                      static_cast<int>(sizeof(Instance<PyConv<3>>)), conv_slots<3>.slots};
ClassDef conv_transpose1d_class{"ConvTranspose1d", kTransposeSignature,
                                "Python-exposed 1-D Transposed Convolution layer.",
                                static_cast<int>(sizeof(Instance<PyConvTranspose<1>>)), conv_transpose_slots<1>.slots};
ClassDef conv_transpose2d_class{"ConvTranspose2d", kTransposeSignature,
                                "Python-exposed 2-D Transposed Convolution layer.",
                                static_cast<int>(sizeof(Instance<PyConvTranspose<2>>)), conv_transpose_slots<2>.slots};
ClassDef conv_transpose3d_class{"ConvTranspose3d", kTransposeSignature,
                                "Python-exposed 3-D Transposed Convolution layer.",
                                static_cast<int>(sizeof(Instance<PyConvTranspose<3>>)), conv_transpose_slots<3>.slots};

}  // namespace orlix::py
