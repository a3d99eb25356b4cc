// `RotaryEmbedding`: rotates the feature pairs of its input by position. No parameters; the angle tables are made
// once, at construction, and only read afterwards.
#include "nn/positional/rope.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

namespace {

struct PyRotaryEmbedding {
  static constexpr ClassDef& kClass = rotary_embedding_class;
  orlix_nn::RotaryCore core;
  std::uint64_t max_len = 0;
  std::uint64_t d_head = 0;
  double base = 10000.0;
};

constexpr const char* kNewParams[] = {"max_len", "d_head", "base"};
constexpr FunctionSignature kNew{"RotaryEmbedding.__new__", kNewParams, 3, 2};

Outcome<Ref> rotary_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(max_len, a.convert(0, to_u64));
  ORLIX_PY_LET(d_head, a.convert(1, to_u64));
  ORLIX_PY_LET(base, a.convert_or(2, 10000.0, to_f64));
  return create_py_object(
      PyRotaryEmbedding{orlix_nn::RotaryCore::make(*max_len, *d_head, *base), *max_len, *d_head, *base});
}

constexpr const char* kInput[] = {"input"};
constexpr FunctionSignature kForward{"RotaryEmbedding.forward", kInput, 1, 1};

Outcome<Ref> forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyRotaryEmbedding>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const orlix_nn::RotaryCore core = (*layer)->core;  // the tables shared, not copied
  const orlix::Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return core.forward(x); }));
}

inline constexpr char kIgnoredStateDict[] = "_state_dict";

PyMethodDef rotary_methods[] = {
    fast_method<forward>("forward", "forward($self, input)\n--\n\nForward pass through the RotaryEmbedding layer."),
    parameters_method<PyRotaryEmbedding>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    zero_grad_method<PyRotaryEmbedding>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    state_dict_method<PyRotaryEmbedding>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyRotaryEmbedding, kIgnoredStateDict>("load_state_dict($self, _state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    kMethodEnd,
};

PyGetSetDef rotary_getset[] = {
    field<&PyRotaryEmbedding::max_len>("max_len",
                                       "Maximum sequence length for which sinusoidal tables are pre-computed."),
    field<&PyRotaryEmbedding::d_head>("d_head", "Per-head key/query dimension."),
    field<&PyRotaryEmbedding::base>("base", "Base for the frequency progression (default 10000)."),
    kGetSetEnd,
};

LayerSlots<PyRotaryEmbedding, rotary_new> rotary_slots(rotary_methods, rotary_getset);

}  // namespace

ClassDef rotary_embedding_class{
    "RotaryEmbedding",
    "(max_len, d_head, base=10000.0)",
    "Python-exposed Rotary Positional Embedding (RoPE) layer.",
    static_cast<int>(sizeof(Instance<PyRotaryEmbedding>)),
    rotary_slots.slots,
};

}  // namespace orlix::py
