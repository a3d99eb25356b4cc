// `SinusoidalEncoding`: adds the fixed position signals to its input. No parameters and no housekeeping members;
// nothing is cached between calls.
#include "nn/positional/sinusoidal.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PySinusoidalEncoding {
  static constexpr ClassDef& kClass = sinusoidal_encoding_class;
  std::uint64_t max_len = 0;
  std::uint64_t d_model = 0;  // positive and even
};

namespace {

constexpr const char* kNewParams[] = {"max_len", "d_model"};
constexpr FunctionSignature kNew{"SinusoidalEncoding.__new__", kNewParams, 2, 2};

Outcome<Ref> encoding_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(max_len, a.convert(0, to_u64));
  ORLIX_PY_LET(d_model, a.convert(1, to_u64));
  if (*d_model == 0 || *d_model % 2 != 0) {
    return value_error("SinusoidalEncoding: d_model must be a positive even integer");
  }
  return create_py_object(PySinusoidalEncoding{*max_len, *d_model});
}

constexpr const char* kInput[] = {"input"};
constexpr FunctionSignature kForward{"SinusoidalEncoding.forward", kInput, 1, 1};

Outcome<Ref> forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PySinusoidalEncoding>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const PySinusoidalEncoding settings = **layer;
  const orlix::Var& x = **input;
  return wrap_result_Tensor(
      run_unlocked([&] { return orlix_nn::sinusoidal_encode(settings.max_len, settings.d_model, x); }));
}

PyMethodDef encoding_methods[] = {
    fast_method<forward>("forward",
                         "forward($self, input)\n--\n\n"
                         "Add sinusoidal positional encoding to `input`.\n\n"
                         "`input` has shape `[batch, seq_len, d_model]` with `seq_len <= max_len`; the result has the "
                         "same shape, and gradients pass to `input` unchanged."),
    kMethodEnd,
};

PyGetSetDef encoding_getset[] = {
    field<&PySinusoidalEncoding::max_len>("max_len", "Maximum sequence length for which encodings are pre-computed."),
    field<&PySinusoidalEncoding::d_model>("d_model", "Model embedding dimensionality (must be positive and even)."),
    kGetSetEnd,
};

LayerSlots<PySinusoidalEncoding, encoding_new> encoding_slots(encoding_methods, encoding_getset);

}  // namespace

ClassDef sinusoidal_encoding_class{
    "SinusoidalEncoding",
    "(max_len, d_model)",
    "Python-exposed sinusoidal positional encoding.\n"
    "\n"
    "Adds the fixed signals sin(pos / 10000^(2k / d_model)) and cos(pos / 10000^(2k / d_model)) to the even and odd\n"
    "columns of every position of a `[batch, seq_len, d_model]` input.",
    static_cast<int>(sizeof(Instance<PySinusoidalEncoding>)),
    encoding_slots.slots,
};

}  // namespace orlix::py
