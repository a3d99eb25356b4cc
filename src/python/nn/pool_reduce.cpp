// The pooling layers without a window: the global means and maxima (`GlobalAvgPool1d/2d/3d`,
// `GlobalMaxPool2d/3d`, no settings; forward, zero_grad, parameters) and the adaptive average and max pooling to
// a fixed output size (`AdaptiveAvgPool1d/2d`, `AdaptiveMaxPool1d/2d`; forward, zero_grad, state_dict). Their
// forwards compose recorded operations (nn/pool/pool.hpp), so gradients come from those.
#include <string>

#include "nn/pool/pool.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

namespace {

constexpr ClassDef& global_class(int s, bool max) {
  if (max) return s == 2 ? global_max_pool2d_class : global_max_pool3d_class;
  return s == 1 ? global_avg_pool1d_class : s == 2 ? global_avg_pool2d_class : global_avg_pool3d_class;
}

constexpr ClassDef& adaptive_class(int s, bool max) {
  if (max) return s == 1 ? adaptive_max_pool1d_class : adaptive_max_pool2d_class;
  return s == 1 ? adaptive_avg_pool1d_class : adaptive_avg_pool2d_class;
}

}  // namespace

template <int S, bool Max>
struct PyGlobalPool {
  static constexpr ClassDef& kClass = global_class(S, Max);
};

template <bool Max>
struct PyAdaptivePool1d {
  static constexpr ClassDef& kClass = adaptive_class(1, Max);
  std::uint64_t output_size = 0;
};

template <bool Max>
struct PyAdaptivePool2d {
  static constexpr ClassDef& kClass = adaptive_class(2, Max);
  std::uint64_t out_h = 0;
  std::uint64_t out_w = 0;  // out_h when the constructor got none
};

namespace {

// Runs `compute(settings, input)` without the lock.
template <class Payload, class Compute>
Outcome<Ref> reduce_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            Compute compute) {
  return input_forward<Payload>(self, args, nargs, kwnames, [&](const Payload& layer, const orlix::Var& x) {
    const Payload settings = layer;
    return wrap_result_Tensor(run_unlocked([&] { return compute(settings, x); }));
  });
}

// ---- global pooling --------------------------------------------------------------------------------------------

template <int S, bool Max>
Outcome<Ref> global_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(PyGlobalPool<S, Max>::kClass.name) + ".__new__";
  static const FunctionSignature kSig{kName.c_str(), nullptr, 0, 0};
  Arguments<0> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  return create_py_object(PyGlobalPool<S, Max>{});
}

// [Max][S - 1]: the rank messages.
constexpr const char* kExpects[2][3] = {
    {"GlobalAvgPool1d expects [N,C,L]", "GlobalAvgPool2d expects [N,C,H,W]", "GlobalAvgPool3d expects [N,C,D,H,W]"},
    {"", "GlobalMaxPool2d expects [N,C,H,W]", "GlobalMaxPool3d expects [N,C,D,H,W]"},
};

template <int S, bool Max>
Outcome<Ref> global_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduce_forward<PyGlobalPool<S, Max>>(self, args, nargs, kwnames, [](const auto&, const orlix::Var& x) {
    return orlix_nn::global_pool_forward<S, Max>(kExpects[Max][S - 1], x);
  });
}

// [Max][S - 1]
constexpr const char* kGlobalForwardDocs[2][3] = {
    {"forward($self, input)\n--\n\nForward pass: reduce `[N, C, L]` \xe2\x86\x92 `[N, C, 1]` by global average "
     "pooling.",
     "forward($self, input)\n--\n\nForward pass: reduce `[N, C, H, W]` \xe2\x86\x92 `[N, C, 1, 1]` by global "
     "average pooling.",
     "forward($self, input)\n--\n\nForward pass: reduce `[N, C, D, H, W]` \xe2\x86\x92 `[N, C, 1, 1, 1]` by global "
     "average pooling."},
    {"",
     "forward($self, input)\n--\n\nForward pass: reduce `[N, C, H, W]` \xe2\x86\x92 `[N, C, 1, 1]` by global max "
     "pooling.",
     "forward($self, input)\n--\n\nForward pass: reduce `[N, C, D, H, W]` \xe2\x86\x92 `[N, C, 1, 1, 1]` by global "
     "max pooling."},
};

template <int S, bool Max>
PyMethodDef global_methods[] = {
    fast_method<global_forward<S, Max>>("forward", kGlobalForwardDocs[Max][S - 1]),
    zero_grad_method<PyGlobalPool<S, Max>>("zero_grad($self)\n--\n\nZero gradients of all parameters (no-op)."),
    parameters_method<PyGlobalPool<S, Max>>(
        "parameters($self)\n--\n\nReturn the list of learnable parameters (always empty \xe2\x80\x94 no parameters)."),
    kMethodEnd,
};

template <int S, bool Max>
PyType_Slot global_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<global_new<S, Max>>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PyGlobalPool<S, Max>>)},
    {Py_tp_methods, global_methods<S, Max>},
    {0, nullptr},
};

template <int S, bool Max>
constexpr int global_size() {
  return static_cast<int>(sizeof(Instance<PyGlobalPool<S, Max>>));
}

// ---- adaptive pooling ------------------------------------------------------------------------------------------

constexpr const char* kAdaptive1dParams[] = {"output_size"};
constexpr const char* kAdaptive2dParams[] = {"out_h", "out_w"};

template <bool Max>
Outcome<Ref> adaptive1d_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(PyAdaptivePool1d<Max>::kClass.name) + ".__new__";
  static const FunctionSignature kSig{kName.c_str(), kAdaptive1dParams, 1, 1};
  Arguments<1> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(output_size, a.convert(0, to_u64));
  return create_py_object(PyAdaptivePool1d<Max>{*output_size});
}

template <bool Max>
Outcome<Ref> adaptive2d_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(PyAdaptivePool2d<Max>::kClass.name) + ".__new__";
  static const FunctionSignature kSig{kName.c_str(), kAdaptive2dParams, 2, 1};
  Arguments<2> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(out_h, a.convert(0, to_u64));
  ORLIX_PY_LET(out_w, a.convert_optional(1, to_u64));
  return create_py_object(PyAdaptivePool2d<Max>{*out_h, out_w->value_or(*out_h)});
}

template <bool Max>
Outcome<Ref> adaptive1d_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduce_forward<PyAdaptivePool1d<Max>>(self, args, nargs, kwnames, [](const auto& l, const orlix::Var& x) {
    return Max ? orlix_nn::adaptive_max_pool1d(l.output_size, x) : orlix_nn::adaptive_avg_pool1d(l.output_size, x);
  });
}

template <bool Max>
Outcome<Ref> adaptive2d_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduce_forward<PyAdaptivePool2d<Max>>(self, args, nargs, kwnames, [](const auto& l, const orlix::Var& x) {
    return Max ? orlix_nn::adaptive_max_pool2d(l.out_h, l.out_w, x) : orlix_nn::adaptive_avg_pool2d(l.out_h, l.out_w, x);
  });
}

constexpr const char* kAdaptiveZeroGradDoc = "zero_grad($self)\n--\n\nZero gradients (no-op for pooling layers).";
constexpr const char* kAdaptiveStateDoc = "state_dict($self)\n--\n\nReturn an empty state dict (no learnable parameters).";

template <bool Max>
PyMethodDef adaptive1d_methods[] = {
    fast_method<adaptive1d_forward<Max>>(
        "forward", "forward($self, input)\n--\n\nForward pass: `[N, C, L]` \xe2\x86\x92 `[N, C, output_size]`."),
    zero_grad_method<PyAdaptivePool1d<Max>>(kAdaptiveZeroGradDoc),
    state_dict_method<PyAdaptivePool1d<Max>>(kAdaptiveStateDoc),
    kMethodEnd,
};

template <bool Max>
PyMethodDef adaptive2d_methods[] = {
    fast_method<adaptive2d_forward<Max>>(
        "forward", "forward($self, input)\n--\n\nForward pass: `[N, C, H, W]` \xe2\x86\x92 `[N, C, out_h, out_w]`."),
    zero_grad_method<PyAdaptivePool2d<Max>>(kAdaptiveZeroGradDoc),
    state_dict_method<PyAdaptivePool2d<Max>>(kAdaptiveStateDoc),
    kMethodEnd,
};

template <bool Max>
PyGetSetDef adaptive1d_getset[] = {
    field<&PyAdaptivePool1d<Max>::output_size>("output_size", "Target spatial output length."),
    kGetSetEnd,
};

template <bool Max>
PyGetSetDef adaptive2d_getset[] = {
    field<&PyAdaptivePool2d<Max>::out_h>("out_h", "Target output height."),
    field<&PyAdaptivePool2d<Max>::out_w>("out_w", "Target output width."),
    kGetSetEnd,
};

template <bool Max>
LayerSlots<PyAdaptivePool1d<Max>, adaptive1d_new<Max>> adaptive1d_slots(adaptive1d_methods<Max>,
                                                                        adaptive1d_getset<Max>);
template <bool Max>
LayerSlots<PyAdaptivePool2d<Max>, adaptive2d_new<Max>> adaptive2d_slots(adaptive2d_methods<Max>,
                                                                        adaptive2d_getset<Max>);

}  // namespace

ClassDef global_avg_pool1d_class{
    "GlobalAvgPool1d", "()",
    "Python-exposed Global Average Pooling 1D (reduces `[N, C, L]` \xe2\x86\x92 `[N, C, 1]`).",
    global_size<1, false>(), global_slots<1, false>};
ClassDef global_avg_pool2d_class{
    "GlobalAvgPool2d", "()",
    "Python-exposed Global Average Pooling 2D (reduces `[N, C, H, W]` \xe2\x86\x92 `[N, C, 1, 1]`).",
    global_size<2, false>(), global_slots<2, false>};
ClassDef global_avg_pool3d_class{
    "GlobalAvgPool3d", "()",
    "Python-exposed Global Average Pooling 3D (reduces `[N, C, D, H, W]` \xe2\x86\x92 `[N, C, 1, 1, 1]`).",
    global_size<3, false>(), global_slots<3, false>};
ClassDef global_max_pool2d_class{
    "GlobalMaxPool2d", "()",
    "Python-exposed Global Max Pooling 2D (reduces `[N, C, H, W]` \xe2\x86\x92 `[N, C, 1, 1]`).",
    global_size<2, true>(), global_slots<2, true>};
ClassDef global_max_pool3d_class{
    "GlobalMaxPool3d", "()",
    "Python-exposed Global Max Pooling 3D (reduces `[N, C, D, H, W]` \xe2\x86\x92 `[N, C, 1, 1, 1]`).",
    global_size<3, true>(), global_slots<3, true>};

ClassDef adaptive_avg_pool1d_class{
    "AdaptiveAvgPool1d", "(output_size)",
    "Python-exposed Adaptive 1D Average Pooling layer.\n\n"
    "Cell `j` of `output_size` averages the input positions from `floor(j*L/output_size)` up to "
    "`ceil((j+1)*L/output_size)`, whatever the input length `L`; neighbouring cells may share positions.",
    static_cast<int>(sizeof(Instance<PyAdaptivePool1d<false>>)), adaptive1d_slots<false>.slots};
ClassDef adaptive_avg_pool2d_class{
    "AdaptiveAvgPool2d", "(out_h, out_w=None)",
    "Python-exposed Adaptive 2D Average Pooling layer.\n\n"
    "Averages the width into `out_w` cells, then the height into `out_h` cells, each cell over its own bin of "
    "input positions; `out_w` defaults to `out_h`.",
    static_cast<int>(sizeof(Instance<PyAdaptivePool2d<false>>)), adaptive2d_slots<false>.slots};
ClassDef adaptive_max_pool1d_class{
    "AdaptiveMaxPool1d", "(output_size)",
    "Python-exposed Adaptive 1D Max Pooling layer.\n\n"
    "Cell `j` of `output_size` takes the largest input value from position `floor(j*L/output_size)` up to "
    "`ceil((j+1)*L/output_size)`, whatever the input length `L`; neighbouring cells may share positions.",
    static_cast<int>(sizeof(Instance<PyAdaptivePool1d<true>>)), adaptive1d_slots<true>.slots};
ClassDef adaptive_max_pool2d_class{
    "AdaptiveMaxPool2d", "(out_h, out_w=None)",
    "Python-exposed Adaptive 2D Max Pooling layer.\n\n"
    "Takes the maximum over bins of the width into `out_w` cells, then of the height into `out_h` cells; "
    "`out_w` defaults to `out_h`.",
    static_cast<int>(sizeof(Instance<PyAdaptivePool2d<true>>)), adaptive2d_slots<true>.slots};

}  // namespace orlix::py
