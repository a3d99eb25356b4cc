// `Dropout`: the seeded dropout mask while training, the identity in evaluation mode. No parameters: its
// housekeeping members are the empty forms of the pattern, so it can sit among other layers.
#include "autograd/dropout.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyDropout {
  static constexpr ClassDef& kClass = dropout_class;
  double p = 0.5;
  std::uint64_t seed = 42;  // no member sets it: every training-mode forward draws the same mask for a shape
  bool is_training = true;
};

namespace {

constexpr const char* kNewParams[] = {"p"};
constexpr FunctionSignature kNew{"Dropout.__new__", kNewParams, 1, 0};

// `p` is stored as given: no range test (a p of 1.5 drops everything, a negative one keeps everything scaled by
// 1 / (1 - p)).
Outcome<Ref> dropout_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(p, a.convert_or(0, 0.5, to_f64));
  return create_py_object(PyDropout{*p});
}

constexpr const char* kInput[] = {"input"};
constexpr FunctionSignature kForward{"Dropout.forward", kInput, 1, 1};

Outcome<Ref> forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyDropout>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const PyDropout settings = **layer;
  const orlix::Var& x = **input;
  return wrap_result_Tensor(
      run_unlocked([&] { return orlix::dropout_with_seed(x, settings.p, settings.is_training, settings.seed); }));
}

inline constexpr char kIgnoredStateDict[] = "_state_dict";

PyMethodDef dropout_methods[] = {
    train_method<&PyDropout::is_training>("train($self, mode=True)\n--\n\nSet training mode on the Dropout layer"),
    eval_method<&PyDropout::is_training>(
        "eval($self)\n--\n\nSwitch to evaluation mode \xe2\x80\x94 dropout becomes the identity"),
    fast_method<forward>("forward", "forward($self, input)\n--\n\nForward pass through the Dropout layer."),
    parameters_method<PyDropout>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    zero_grad_method<PyDropout>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    state_dict_method<PyDropout>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyDropout, kIgnoredStateDict>("load_state_dict($self, _state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    kMethodEnd,
};

PyGetSetDef dropout_getset[] = {
    field<&PyDropout::p>("p", "Drop probability in `[0, 1)`."),
    field<&PyDropout::is_training>("is_training", "Whether the layer is in training mode (dropout active when `true`)."),
    field<&PyDropout::seed>("seed", "Random seed used for the dropout mask."),
    kGetSetEnd,
};

LayerSlots<PyDropout, dropout_new> dropout_slots(dropout_methods, dropout_getset);

}  // namespace

ClassDef dropout_class{
    "Dropout",
    "(p=0.5)",
    "Python-exposed Dropout layer.",
    static_cast<int>(sizeof(Instance<PyDropout>)),
    dropout_slots.slots,
};

}  // namespace orlix::py
