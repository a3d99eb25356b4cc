// `Linear`: y = x · Wᵀ + b over the last axis, the first layer of the layer object pattern (layer.hpp).
#include "python/nn/linear.hpp"

#include "nn/linear.hpp"

namespace orlix::py {

Outcome<PyLinear> PyLinear::from_core(orlix_nn::Linear core) {
  ORLIX_PY_LET(weight, new_tensor_object(std::move(core.weight)));
  ORLIX_PY_LET(bias, new_optional_tensor_object(std::move(core.bias)));
  return PyLinear{std::move(*weight), std::move(*bias)};
}

orlix_nn::Linear PyLinear::core() const { return orlix_nn::Linear{clone_tensor(weight), clone_optional_tensor(bias)}; }

namespace {

constexpr const char* kNewParams[] = {"in_features", "out_features", "bias"};
constexpr FunctionSignature kNew{"Linear.__new__", kNewParams, 3, 2};

Outcome<Ref> linear_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(in_features, a.convert(0, to_u64));
  ORLIX_PY_LET(out_features, a.convert(1, to_u64));
  ORLIX_PY_LET(bias, a.convert_or(2, true, to_bool));
  ORLIX_PY_LET(layer, PyLinear::from_core(orlix_nn::Linear::make(*in_features, *out_features, *bias)));
  return create_py_object(std::move(*layer));
}

constexpr const char* kInput[] = {"input"};
constexpr FunctionSignature kForward{"Linear.forward", kInput, 1, 1};

Outcome<Ref> forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyLinear>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const orlix_nn::Linear core = (*layer)->core();
  const orlix::Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return core.forward(x); }));
}

PyMethodDef linear_methods[] = {
    fast_method<forward>("forward", "forward($self, input)\n--\n\nForward pass through the linear layer."),
    parameters_method<PyLinear>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    zero_grad_method<PyLinear>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    state_dict_method<PyLinear>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyLinear>("load_state_dict($self, state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    kMethodEnd,
};

PyGetSetDef linear_getset[] = {
    field<&PyLinear::weight>("weight", "Learnable weight matrix, shape `[out_features, in_features]`."),
    field<&PyLinear::bias>("bias", "Optional learnable bias vector, shape `[out_features]`."),
    kGetSetEnd,
};

LayerSlots<PyLinear, linear_new> linear_slots(linear_methods, linear_getset);

}  // namespace

ClassDef linear_class{
    "Linear",
    "(in_features, out_features, bias=True)",
    "Python-exposed Linear layer.",
    static_cast<int>(sizeof(Instance<PyLinear>)),
    linear_slots.slots,
};

}  // namespace orlix::py
