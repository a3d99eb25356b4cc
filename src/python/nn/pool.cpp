// The windowed pooling layers `AvgPool1d`, `AvgPool2d`, `AvgPool3d`, `MaxPool1d`, `MaxPool2d`, `MaxPool3d`: one
// class template over the spatial rank S and the family.
//
// The layers keep their window (kernel_size, stride, padding, dilation; stride defaults to kernel_size) and
// nothing else. Every value is accepted at construction; stride and dilation are checked on each forward before
// the interpreter lock is released. The one-axis classes offer forward, zero_grad and state_dict; the two- and
// three-axis classes add parameters and load_state_dict (which type-checks its argument and reads nothing).
#include <string>

#include "nn/pool/pool.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

namespace {

constexpr ClassDef& pool_class(int s, bool max) {
  if (max) return s == 1 ? max_pool1d_class : s == 2 ? max_pool2d_class : max_pool3d_class;
  return s == 1 ? avg_pool1d_class : s == 2 ? avg_pool2d_class : avg_pool3d_class;
}

}  // namespace

template <int S, bool Max>
struct PyPool {
  static constexpr ClassDef& kClass = pool_class(S, Max);
  std::uint64_t kernel_size = 0;
  std::uint64_t stride = 0;  // kernel_size when the constructor got none
  std::uint64_t padding = 0;
  std::uint64_t dilation = 1;
  orlix_nn::PoolParams params() const { return {kernel_size, stride, padding, dilation}; }
};

namespace {

constexpr const char* kNewParams[] = {"kernel_size", "stride", "padding", "dilation"};

template <int S, bool Max>
Outcome<Ref> pool_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(PyPool<S, Max>::kClass.name) + ".__new__";
  static const FunctionSignature kSig{kName.c_str(), kNewParams, 4, 1};
  Arguments<4> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(kernel_size, a.convert(0, to_u64));
  ORLIX_PY_LET(stride, a.convert_optional(1, to_u64));
  ORLIX_PY_LET(padding, a.convert_or(2, std::uint64_t{0}, to_u64));
  ORLIX_PY_LET(dilation, a.convert_or(3, std::uint64_t{1}, to_u64));
  return create_py_object(PyPool<S, Max>{*kernel_size, stride->value_or(*kernel_size), *padding, *dilation});
}

template <int S, bool Max>
Outcome<Ref> pool_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Payload = PyPool<S, Max>;
  return input_forward<Payload>(self, args, nargs, kwnames, [](const Payload& layer, const orlix::Var& x) {
    const orlix_nn::PoolParams p = layer.params();
    orlix_nn::check_pool_window(p);
    return wrap_result_Tensor(
        run_unlocked([&] { return orlix_nn::pool_forward<S, Max>(Payload::kClass.name, p, x); }));
  });
}

// ---- tables ---------------------------------------------------------------------------------------------------

inline constexpr char kIgnoredStateDict[] = "_state_dict";

constexpr const char* kForwardDoc1d = "forward($self, input)\n--\n\nForward pass: `[N, C, L]` \xe2\x86\x92 `[N, C, L_out]`.";
// [Max][S - 2]
constexpr const char* kForwardDocs[2][2] = {
    {"forward($self, input)\n--\n\nForward pass through the AvgPool2d layer.",
     "forward($self, input)\n--\n\nForward pass through the AvgPool3d layer."},
    {"forward($self, input)\n--\n\nForward pass through the MaxPool2d layer.",
     "forward($self, input)\n--\n\nForward pass through the MaxPool3d layer."},
};

template <int S, bool Max>
constexpr PyMethodDef forward_row() {
  return fast_method<pool_forward<S, Max>>("forward", S == 1 ? kForwardDoc1d : kForwardDocs[Max][S > 1 ? S - 2 : 0]);
}

template <bool Max>
PyMethodDef pool1d_methods[] = {
    forward_row<1, Max>(),
    zero_grad_method<PyPool<1, Max>>("zero_grad($self)\n--\n\nZero gradients (no-op for pooling layers)."),
    state_dict_method<PyPool<1, Max>>("state_dict($self)\n--\n\nReturn an empty state dict (no learnable parameters)."),
    kMethodEnd,
};

template <int S, bool Max>
PyMethodDef pool_methods[] = {
    forward_row<S, Max>(),
    zero_grad_method<PyPool<S, Max>>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    parameters_method<PyPool<S, Max>>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    state_dict_method<PyPool<S, Max>>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyPool<S, Max>, kIgnoredStateDict>("load_state_dict($self, _state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    kMethodEnd,
};

constexpr const char* kKernelDocs[] = {"Pooling window length.", "Square pooling kernel side length.",
                                       "Cubic pooling kernel side length."};

template <int S, bool Max>
PyGetSetDef pool_getset[] = {
    field<&PyPool<S, Max>::kernel_size>("kernel_size", kKernelDocs[S - 1]),
    field<&PyPool<S, Max>::stride>(
        "stride", S == 1 ? "Pooling stride." : "Pooling stride (defaults to `kernel_size` when not specified)."),
    field<&PyPool<S, Max>::padding>(
        "padding", S == 1 ? "Zero-padding length." : "Zero-padding applied to spatial dimensions."),
    field<&PyPool<S, Max>::dilation>(
        "dilation", S == 1 ? "Dilation factor." : "Dilation factor for the pooling kernel."),
    kGetSetEnd,
};

template <int S, bool Max>
PyMethodDef* methods_of() {
  if constexpr (S == 1) {
    return pool1d_methods<Max>;
  } else {
    return pool_methods<S, Max>;
  }
}

template <int S, bool Max>
LayerSlots<PyPool<S, Max>, pool_new<S, Max>> pool_slots(methods_of<S, Max>(), pool_getset<S, Max>);

constexpr const char* kSignature = "(kernel_size, stride=None, padding=0, dilation=1)";

template <int S, bool Max>
constexpr int pool_size() {
  return static_cast<int>(sizeof(Instance<PyPool<S, Max>>));
}

}  // namespace

ClassDef avg_pool1d_class{"AvgPool1d", kSignature, "Python-exposed 1D Average Pooling layer.", pool_size<1, false>(),
                          pool_slots<1, false>.slots};
ClassDef avg_pool2d_class{"AvgPool2d", kSignature, "Python-exposed 2D Average Pooling layer.", pool_size<2, false>(),
                          pool_slots<2, false>.slots};
ClassDef avg_pool3d_class{"AvgPool3d", kSignature, "Python-exposed 3D Average Pooling layer.", pool_size<3, false>(),
                          pool_slots<3, false>.slots};
ClassDef max_pool1d_class{"MaxPool1d", kSignature, "Python-exposed 1D Max Pooling layer.", pool_size<1, true>(),
                          pool_slots<1, true>.slots};
ClassDef max_pool2d_class{"MaxPool2d", kSignature, "Python-exposed 2D Max Pooling layer.", pool_size<2, true>(),
                          pool_slots<2, true>.slots};
ClassDef max_pool3d_class{"MaxPool3d", kSignature, "Python-exposed 3D Max Pooling layer.", pool_size<3, true>(),
                          pool_slots<3, true>.slots};

}  // namespace orlix::py
