// `FeedForward` (Linear → GELU → Dropout → Linear) and `SwiGlu` (silu(inner(x)) ⊙ outer(x)): blocks whose
// projections are ordinary `Linear` objects, reachable and mutable from Python.
#include "python/nn/feed_forward.hpp"

#include "nn/feed_forward.hpp"

namespace orlix::py {

Outcome<Ref> new_linear_object(orlix_nn::Linear core) {
  ORLIX_PY_LET(layer, PyLinear::from_core(std::move(core)));
  return create_py_object(std::move(*layer));
}

orlix_nn::Linear linear_core(const Ref& linear) { return Shared<PyLinear>::momentary(linear.get())->core(); }

Outcome<PyFeedForward> PyFeedForward::from_cores(orlix_nn::Linear linear1, orlix_nn::Linear linear2,
                                                 double dropout_p) {
  ORLIX_PY_LET(first, new_linear_object(std::move(linear1)));
  ORLIX_PY_LET(second, new_linear_object(std::move(linear2)));
  return PyFeedForward{std::move(*first), std::move(*second), dropout_p};
}

orlix_nn::Linear PyFeedForward::core1() const { return linear_core(linear1); }
orlix_nn::Linear PyFeedForward::core2() const { return linear_core(linear2); }

namespace {

constexpr const char* kInput[] = {"input"};

// ---- FeedForward ----------------------------------------------------------------------------------------------

constexpr const char* kFfNewParams[] = {"d_model", "d_ff", "dropout_p"};
constexpr FunctionSignature kFfNew{"FeedForward.__new__", kFfNewParams, 3, 2};

Outcome<Ref> feed_forward_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kFfNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(d_model, a.convert(0, to_u64));
  ORLIX_PY_LET(d_ff, a.convert(1, to_u64));
  ORLIX_PY_LET(dropout_p, a.convert_or(2, 0.0, to_f64));
  if (!(*dropout_p >= 0.0 && *dropout_p < 1.0)) return value_error("FeedForward: dropout_p must be in [0.0, 1.0)");
  ORLIX_PY_LET(block, PyFeedForward::from_cores(orlix_nn::Linear::make(*d_model, *d_ff, true),
                                                orlix_nn::Linear::make(*d_ff, *d_model, true), *dropout_p));
  return create_py_object(std::move(*block));
}

constexpr FunctionSignature kFfForward{"FeedForward.forward", kInput, 1, 1};

Outcome<Ref> feed_forward_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kFfForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(block, extract_ref<PyFeedForward>(self));
  const orlix_nn::Linear first = (*block)->core1();
  const orlix_nn::Linear second = (*block)->core2();
  const double p = (*block)->dropout_p;
  const orlix::Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return orlix_nn::feed_forward(first, second, p, x); }));
}

PyMethodDef feed_forward_methods[] = {
    fast_method<feed_forward_forward>("forward",
                                      "forward($self, input)\n--\n\n"
                                      "Forward pass: `Linear1 → GELU → Dropout → Linear2`.\n\n"
                                      "Accepts any rank ≥ 2 input; the standard transformer shape is\n"
                                      "`[batch, seq, d_model]`."),
    composite_parameters_method<PyFeedForward>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    composite_zero_grad_method<PyFeedForward>("zero_grad($self)\n--\n\nZero gradients of all parameters."),
    kMethodEnd,
};

PyGetSetDef feed_forward_getset[] = {
    field<&PyFeedForward::linear1>("linear1", "First linear projection (`d_model → d_ff`)."),
    field<&PyFeedForward::linear2>("linear2", "Second linear projection (`d_ff → d_model`)."),
    field<&PyFeedForward::dropout_p>("dropout_p", "Dropout probability applied between the two projections."),
    kGetSetEnd,
};

LayerSlots<PyFeedForward, feed_forward_new> feed_forward_slots(feed_forward_methods, feed_forward_getset);

// ---- SwiGlu ---------------------------------------------------------------------------------------------------

constexpr const char* kSwiNewParams[] = {"d_input", "d_output", "bias"};
constexpr FunctionSignature kSwiNew{"SwiGlu.__new__", kSwiNewParams, 3, 2};

Outcome<Ref> swiglu_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kSwiNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(d_input, a.convert(0, to_u64));
  ORLIX_PY_LET(d_output, a.convert(1, to_u64));
  ORLIX_PY_LET(bias, a.convert_or(2, false, to_bool));
  ORLIX_PY_LET(inner, new_linear_object(orlix_nn::Linear::make(*d_input, *d_output, *bias)));
  ORLIX_PY_LET(outer, new_linear_object(orlix_nn::Linear::make(*d_input, *d_output, *bias)));
  return create_py_object(PySwiGlu{std::move(*inner), std::move(*outer)});
}

constexpr FunctionSignature kSwiForward{"SwiGlu.forward", kInput, 1, 1};

Outcome<Ref> swiglu_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kSwiForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(block, extract_ref<PySwiGlu>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const orlix_nn::Linear inner = linear_core((*block)->linear_inner);
  const orlix_nn::Linear outer = linear_core((*block)->linear_outer);
  const orlix::Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return orlix_nn::swiglu(inner, outer, x); }));
}

PyMethodDef swiglu_methods[] = {
    fast_method<swiglu_forward>("forward",
                                "forward($self, input)\n--\n\nForward pass: `silu(linear_inner(x)) ⊙ linear_outer(x)`."),
    composite_parameters_method<PySwiGlu>(
        "parameters($self)\n--\n\nLearnable parameters: both projections' weights (and biases if present)."),
    composite_zero_grad_method<PySwiGlu>("zero_grad($self)\n--\n\nZero gradients of all parameters."),
    kMethodEnd,
};

PyGetSetDef swiglu_getset[] = {
    field<&PySwiGlu::linear_inner>("linear_inner", "Inner (SiLU-gated) projection, `d_input → d_output`."),
    field<&PySwiGlu::linear_outer>("linear_outer", "Outer (value) projection, `d_input → d_output`."),
    kGetSetEnd,
};

LayerSlots<PySwiGlu, swiglu_new> swiglu_slots(swiglu_methods, swiglu_getset);

}  // namespace

ClassDef feed_forward_class{
    "FeedForward",
    "(d_model, d_ff, dropout_p=0.0)",
    "Python-exposed FeedForward (2-layer MLP) transformer sub-block.\n"
    "\n"
    "Stores learned parameters as `linear1` (`d_model → d_ff`) and `linear2`\n"
    "(`d_ff → d_model`), both accessible and mutable from Python.",
    static_cast<int>(sizeof(Instance<PyFeedForward>)),
    feed_forward_slots.slots,
};

ClassDef swiglu_class{
    "SwiGlu",
    "(d_input, d_output, bias=False)",
    "Python-exposed SwiGLU gated linear unit.\n"
    "\n"
    "`SwiGLU(x) = silu(linear_inner(x)) ⊙ linear_outer(x)`. Both projections\n"
    "(`d_input → d_output`) are accessible and mutable from Python.",
    static_cast<int>(sizeof(Instance<PySwiGlu>)),
    swiglu_slots.slots,
};

}  // namespace orlix::py
