// The parameter-free window layers `Unfold1d`, `Unfold2d`, `Fold1d` and `Fold2d`.
//
// Each keeps only its geometry (the two-axis layers keep a vertical and a horizontal value of every setting,
// both set from the one integer the constructor takes), accepts every value at construction, and checks stride
// and dilation on every forward before the interpreter lock is released. Methods: forward, zero_grad (nothing
// to clear) and state_dict (always empty).
#include <string>

#include "nn/conv/unfold_fold.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyUnfold1d {
  static constexpr ClassDef& kClass = unfold1d_class;
  std::uint64_t kernel_size, stride, padding, dilation;
  orlix_nn::Window1d window() const { return {kernel_size, stride, padding, dilation}; }
};

struct PyFold1d {
  static constexpr ClassDef& kClass = fold1d_class;
  std::uint64_t output_size, kernel_size, stride, padding, dilation;
  orlix_nn::Window1d window() const { return {kernel_size, stride, padding, dilation}; }
};

struct PyUnfold2d {
  static constexpr ClassDef& kClass = unfold2d_class;
  std::uint64_t kernel_h, kernel_w, stride_h, stride_w, padding_h, padding_w, dilation_h, dilation_w;
  orlix_nn::Window2d window() const {
    return {kernel_h, kernel_w, stride_h, stride_w, padding_h, padding_w, dilation_h, dilation_w};
  }
};

struct PyFold2d {
  static constexpr ClassDef& kClass = fold2d_class;
  std::uint64_t output_h, output_w;
  std::uint64_t kernel_h, kernel_w, stride_h, stride_w, padding_h, padding_w, dilation_h, dilation_w;
  orlix_nn::Window2d window() const {
    return {kernel_h, kernel_w, stride_h, stride_w, padding_h, padding_w, dilation_h, dilation_w};
  }
};

namespace {

// ---- constructors: the leading sizes, then kernel_size, stride=1, padding=0, dilation=1 -----------------------

// Converts the `Leading` required sizes and the window settings after them, in signature order.
template <std::size_t Leading>
struct WindowArguments {
  std::uint64_t leading[Leading > 0 ? Leading : 1] = {};
  std::uint64_t kernel = 0, stride = 1, padding = 0, dilation = 1;
};

template <std::size_t Leading>
Outcome<WindowArguments<Leading>> window_arguments(const FunctionSignature& sig, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<Leading + 4> a(sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  WindowArguments<Leading> r;
  for (std::size_t i = 0; i < Leading; ++i) {
    ORLIX_PY_LET(v, a.convert(i, to_u64));
    r.leading[i] = *v;
  }
  ORLIX_PY_LET(kernel, a.convert(Leading, to_u64));
  ORLIX_PY_LET(stride, a.convert_or(Leading + 1, std::uint64_t{1}, to_u64));
  ORLIX_PY_LET(padding, a.convert_or(Leading + 2, std::uint64_t{0}, to_u64));
  ORLIX_PY_LET(dilation, a.convert_or(Leading + 3, std::uint64_t{1}, to_u64));
  r.kernel = *kernel;
  r.stride = *stride;
  r.padding = *padding;
  r.dilation = *dilation;
  return r;
}

constexpr const char* kUnfoldParams[] = {"kernel_size", "stride", "padding", "dilation"};
constexpr const char* kFold1dParams[] = {"output_size", "kernel_size", "stride", "padding", "dilation"};
constexpr const char* kFold2dParams[] = {"output_h", "output_w", "kernel_size", "stride", "padding", "dilation"};
constexpr FunctionSignature kUnfold1dNew{"Unfold1d.__new__", kUnfoldParams, 4, 1};
constexpr FunctionSignature kUnfold2dNew{"Unfold2d.__new__", kUnfoldParams, 4, 1};
constexpr FunctionSignature kFold1dNew{"Fold1d.__new__", kFold1dParams, 5, 2};
constexpr FunctionSignature kFold2dNew{"Fold2d.__new__", kFold2dParams, 6, 3};

Outcome<Ref> unfold1d_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ORLIX_PY_LET(v, window_arguments<0>(kUnfold1dNew, args, nargs, kwnames));
  return create_py_object(PyUnfold1d{v->kernel, v->stride, v->padding, v->dilation});
}

Outcome<Ref> unfold2d_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ORLIX_PY_LET(v, window_arguments<0>(kUnfold2dNew, args, nargs, kwnames));
  return create_py_object(PyUnfold2d{v->kernel, v->kernel, v->stride, v->stride, v->padding, v->padding,
                                     v->dilation, v->dilation});
}

Outcome<Ref> fold1d_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ORLIX_PY_LET(v, window_arguments<1>(kFold1dNew, args, nargs, kwnames));
  return create_py_object(PyFold1d{v->leading[0], v->kernel, v->stride, v->padding, v->dilation});
}

Outcome<Ref> fold2d_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ORLIX_PY_LET(v, window_arguments<2>(kFold2dNew, args, nargs, kwnames));
  return create_py_object(PyFold2d{v->leading[0], v->leading[1], v->kernel, v->kernel, v->stride, v->stride,
                                   v->padding, v->padding, v->dilation, v->dilation});
}

// ---- forward ------------------------------------------------------------------------------------------------

// Checks the geometry's stride and dilation with the lock held, then runs `compute(layer, input)` without it.
template <class Payload, class Check, class Compute>
Outcome<Ref> window_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Check check,
                            Compute compute) {
  return input_forward<Payload>(self, args, nargs, kwnames, [&](const Payload& layer, const orlix::Var& x) {
    const Payload settings = layer;
    check(settings.window());
    return wrap_result_Tensor(run_unlocked([&] { return compute(settings, x); }));
  });
}

Outcome<Ref> unfold1d_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return window_forward<PyUnfold1d>(self, args, nargs, kwnames, orlix_nn::check_unfold1d,
                                    [](const PyUnfold1d& l, const orlix::Var& x) {
                                      return orlix_nn::unfold1d_forward(l.window(), x);
                                    });
}

Outcome<Ref> unfold2d_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return window_forward<PyUnfold2d>(self, args, nargs, kwnames, orlix_nn::check_unfold2d,
                                    [](const PyUnfold2d& l, const orlix::Var& x) {
                                      return orlix_nn::unfold2d_forward(l.window(), x);
                                    });
}

Outcome<Ref> fold1d_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return window_forward<PyFold1d>(self, args, nargs, kwnames, orlix_nn::check_fold1d,
                                  [](const PyFold1d& l, const orlix::Var& x) {
                                    return orlix_nn::fold1d_forward(l.output_size, l.window(), x);
                                  });
}

Outcome<Ref> fold2d_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return window_forward<PyFold2d>(self, args, nargs, kwnames, orlix_nn::check_fold2d,
                                  [](const PyFold2d& l, const orlix::Var& x) {
                                    return orlix_nn::fold2d_forward(l.output_h, l.output_w, l.window(), x);
                                  });
}

// ---- tables ---------------------------------------------------------------------------------------------------

constexpr const char* kEmptyStateDoc = "state_dict($self)\n--\n\nReturn an empty state dict (no learnable parameters).";

PyMethodDef unfold1d_methods[] = {
    fast_method<unfold1d_forward>(
        "forward", "forward($self, input)\n--\n\nForward pass: `[N, C, L]` \xe2\x86\x92 `[N, C*kernel_size, L_out]`."),
    zero_grad_method<PyUnfold1d>("zero_grad($self)\n--\n\nZero gradients (no-op \xe2\x80\x94 Unfold1d has no parameters)."),
    state_dict_method<PyUnfold1d>(kEmptyStateDoc),
    kMethodEnd,
};

PyMethodDef unfold2d_methods[] = {
    fast_method<unfold2d_forward>(
        "forward",
        "forward($self, input)\n--\n\nForward pass: `[N, C, H, W]` \xe2\x86\x92 `[N, C*kH*kW, H_out*W_out]`."),
    zero_grad_method<PyUnfold2d>("zero_grad($self)\n--\n\nZero gradients (no-op \xe2\x80\x94 Unfold2d has no parameters)."),
    state_dict_method<PyUnfold2d>(kEmptyStateDoc),
    kMethodEnd,
};

PyMethodDef fold1d_methods[] = {
    fast_method<fold1d_forward>(
        "forward",
        "forward($self, input)\n--\n\nForward pass: `[N, C*kernel_size, L_out]` \xe2\x86\x92 `[N, C, output_size]`."),
    zero_grad_method<PyFold1d>("zero_grad($self)\n--\n\nZero gradients (no-op \xe2\x80\x94 Fold1d has no parameters)."),
    state_dict_method<PyFold1d>(kEmptyStateDoc),
    kMethodEnd,
};

PyMethodDef fold2d_methods[] = {
    fast_method<fold2d_forward>(
        "forward", "forward($self, input)\n--\n\nForward pass: `[N, C*kH*kW, H_out*W_out]` \xe2\x86\x92 "
                   "`[N, C, output_h, output_w]`."),
    zero_grad_method<PyFold2d>("zero_grad($self)\n--\n\nZero gradients (no-op \xe2\x80\x94 Fold2d has no parameters)."),
    state_dict_method<PyFold2d>(kEmptyStateDoc),
    kMethodEnd,
};

PyGetSetDef unfold1d_getset[] = {
    field<&PyUnfold1d::kernel_size>("kernel_size", "Sliding window length."),
    field<&PyUnfold1d::stride>("stride", "Window stride."),
    field<&PyUnfold1d::padding>("padding", "Zero-padding on each side."),
    field<&PyUnfold1d::dilation>("dilation", "Dilation factor."),
    kGetSetEnd,
};

PyGetSetDef fold1d_getset[] = {
    field<&PyFold1d::output_size>("output_size", "Target output length."),
    field<&PyFold1d::kernel_size>("kernel_size", "Sliding window length."),
    field<&PyFold1d::stride>("stride", "Window stride."),
    field<&PyFold1d::padding>("padding", "Zero-padding on each side."),
    field<&PyFold1d::dilation>("dilation", "Dilation factor."),
    kGetSetEnd,
};

// The eight per-axis settings of a two-axis layer; `kernel_h_doc` differs between the two classes.
#define ORLIX_PY_WINDOW2D_FIELDS(Payload, kernel_h_doc)                                    \
  field<&Payload::kernel_h>("kernel_h", kernel_h_doc),                                     \
      field<&Payload::kernel_w>("kernel_w", "Kernel width."),                              \
      field<&Payload::stride_h>("stride_h", "Vertical stride."),                           \
      field<&Payload::stride_w>("stride_w", "Horizontal stride."),                         \
      field<&Payload::padding_h>("padding_h", "Vertical padding."),                        \
      field<&Payload::padding_w>("padding_w", "Horizontal padding."),                      \
      field<&Payload::dilation_h>("dilation_h", "Vertical dilation."),                     \
      field<&Payload::dilation_w>("dilation_w", "Horizontal dilation.")

PyGetSetDef unfold2d_getset[] = {
    ORLIX_PY_WINDOW2D_FIELDS(PyUnfold2d, "Square kernel (or height when using per-axis constructor)."),
    kGetSetEnd,
};

PyGetSetDef fold2d_getset[] = {
    field<&PyFold2d::output_h>("output_h", "Target output height."),
    field<&PyFold2d::output_w>("output_w", "Target output width."),
    ORLIX_PY_WINDOW2D_FIELDS(PyFold2d, "Kernel height."),
    kGetSetEnd,
};

#undef ORLIX_PY_WINDOW2D_FIELDS

LayerSlots<PyUnfold1d, unfold1d_new> unfold1d_slots(unfold1d_methods, unfold1d_getset);
LayerSlots<PyUnfold2d, unfold2d_new> unfold2d_slots(unfold2d_methods, unfold2d_getset);
LayerSlots<PyFold1d, fold1d_new> fold1d_slots(fold1d_methods, fold1d_getset);
LayerSlots<PyFold2d, fold2d_new> fold2d_slots(fold2d_methods, fold2d_getset);

}  // namespace

ClassDef unfold1d_class{
    "Unfold1d", "(kernel_size, stride=1, padding=0, dilation=1)",
    "Extracts sliding windows of a batch of signals into columns: `[N, C, L]` \xe2\x86\x92 "
    "`[N, C*kernel_size, L_out]`, row `c*kernel_size + j` holding tap `j` of channel `c` for every window.",
    static_cast<int>(sizeof(Instance<PyUnfold1d>)), unfold1d_slots.slots};
ClassDef unfold2d_class{
    "Unfold2d", "(kernel_size, stride=1, padding=0, dilation=1)",
    "Extracts sliding windows of a batch of images into columns: `[N, C, H, W]` \xe2\x86\x92 "
    "`[N, C*kH*kW, H_out*W_out]`, rows channel-major then kernel row then kernel column, windows row-major.",
    static_cast<int>(sizeof(Instance<PyUnfold2d>)), unfold2d_slots.slots};
ClassDef fold1d_class{
    "Fold1d", "(output_size, kernel_size, stride=1, padding=0, dilation=1)",
    "Sums columns of sliding windows back into signals: `[N, C*kernel_size, L_out]` \xe2\x86\x92 "
    "`[N, C, output_size]`. Overlapping contributions are summed; the backward pass is an unfold.",
    static_cast<int>(sizeof(Instance<PyFold1d>)), fold1d_slots.slots};
ClassDef fold2d_class{
    "Fold2d", "(output_h, output_w, kernel_size, stride=1, padding=0, dilation=1)",
    "Sums columns of sliding windows back into images: `[N, C*kH*kW, H_out*W_out]` \xe2\x86\x92 "
    "`[N, C, output_h, output_w]`. Overlapping contributions are summed; the backward pass is an unfold.",
    static_cast<int>(sizeof(Instance<PyFold2d>)), fold2d_slots.slots};

}  // namespace orlix::py
