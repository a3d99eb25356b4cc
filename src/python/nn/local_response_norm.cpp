// `LocalResponseNorm`: cross-channel local response normalisation. No parameters: `parameters()` is empty,
// `zero_grad()` does nothing, and there is no state dictionary.
#include "nn/normalization/local_response_norm.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyLocalResponseNorm {
  static constexpr ClassDef& kClass = local_response_norm_class;
  std::uint64_t size = 1;
  double alpha = 1e-4;
  double beta = 0.75;
  double k = 1.0;
};

namespace {

constexpr const char* kNewParams[] = {"size", "alpha", "beta", "k"};
constexpr FunctionSignature kNew{"LocalResponseNorm.__new__", kNewParams, 4, 1};

// Every argument is read before the size is checked.
Outcome<Ref> local_response_norm_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(size, a.convert(0, to_u64));
  ORLIX_PY_LET(alpha, a.convert_or(1, 1e-4, to_f64));
  ORLIX_PY_LET(beta, a.convert_or(2, 0.75, to_f64));
  ORLIX_PY_LET(k, a.convert_or(3, 1.0, to_f64));
  if (*size == 0) return value_error("LocalResponseNorm: size must be >= 1");
  return create_py_object(PyLocalResponseNorm{*size, *alpha, *beta, *k});
}

constexpr const char* kInput[] = {"input"};
constexpr FunctionSignature kForward{"LocalResponseNorm.forward", kInput, 1, 1};

Outcome<Ref> forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyLocalResponseNorm>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const PyLocalResponseNorm& l = **layer;
  const orlix_nn::LocalResponseNorm core{l.size, l.alpha, l.beta, l.k};
  const orlix::Var x = **input;
  return wrap_result_Tensor(run_unlocked([&] { return core.forward(x); }));
}

PyMethodDef local_response_norm_methods[] = {
    fast_method<forward>("forward",
                         "forward($self, input)\n--\n\nForward pass: cross-channel local response normalization.\n\n"
                         "The forward is a differentiable graph of the layer code, so gradients flow to the input "
                         "and the layer can sit in a trained model."),
    parameters_method<PyLocalResponseNorm>("parameters($self)\n--\n\nLocalResponseNorm has no learnable parameters."),
    zero_grad_method<PyLocalResponseNorm>("zero_grad($self)\n--\n\nNo-op: LocalResponseNorm has no parameters."),
    kMethodEnd,
};

PyGetSetDef local_response_norm_getset[] = {
    field<&PyLocalResponseNorm::size>("size", "Number of neighbouring channels summed over."),
    field<&PyLocalResponseNorm::alpha>("alpha", "Multiplicative factor."),
    field<&PyLocalResponseNorm::beta>("beta", "Exponent."),
    field<&PyLocalResponseNorm::k>("k", "Additive constant."),
    kGetSetEnd,
};

LayerSlots<PyLocalResponseNorm, local_response_norm_new> local_response_norm_slots(local_response_norm_methods,
                                                                                    local_response_norm_getset);

}  // namespace

ClassDef local_response_norm_class{
    "LocalResponseNorm",
    "(size, alpha=0.0001, beta=0.75, k=1.0)",
    "Python-exposed LocalResponseNorm (cross-channel LRN) layer.\n"
    "\n"
    "Defaults: alpha 1e-4, beta 0.75, k 1.0. Works on `[N, C, *spatial]` input, normalizing each activation by\n"
    "the response of its `size` neighbouring channels. The layer has no learnable parameters.\n"
    "\n"
    "```python\n"
    "lrn = pyorlix.LocalResponseNorm(5)\n"
    "y = lrn.forward(x)  # x: [N, C, H, W]\n"
    "```",
    static_cast<int>(sizeof(Instance<PyLocalResponseNorm>)),
    local_response_norm_slots.slots,
};

}  // namespace orlix::py
