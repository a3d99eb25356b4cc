// `Bilinear`: out[n, k] = x1[n] · W[k] · x2[n] + b[k]. The weight starts from the seeded uniform fill (seed 42,
// bound sqrt(6 / (in1·in2 + out))), so every layer of the same sizes starts with the same weight; the bias at 0.
#include <cmath>

#include "nn/bilinear.hpp"
#include "nn/init.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyBilinear {
  static constexpr ClassDef& kClass = bilinear_class;
  Ref weight;  // [out_features, in1_features, in2_features]
  Ref bias;    // [out_features]; empty with bias=False
  static constexpr std::tuple kReferences{&PyBilinear::weight, &PyBilinear::bias};
  std::uint64_t in1_features = 0;
  std::uint64_t in2_features = 0;
  std::uint64_t out_features = 0;
  static constexpr TensorField<PyBilinear> kParameters[] = {{"weight", &PyBilinear::weight},
                                                            {"bias", &PyBilinear::bias}};
};

namespace {

constexpr const char* kNewParams[] = {"in1_features", "in2_features", "out_features", "bias"};
constexpr FunctionSignature kNew{"Bilinear.__new__", kNewParams, 4, 3};

Outcome<Ref> bilinear_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(in1, a.convert(0, to_u64));
  ORLIX_PY_LET(in2, a.convert(1, to_u64));
  ORLIX_PY_LET(out, a.convert(2, to_u64));
  ORLIX_PY_LET(with_bias, a.convert_or(3, true, to_bool));
  orlix::TensorData w = orlix::TensorData::zeros_3d({*out, *in1, *in2});
  // The fan product and sum on unsigned 64-bit words (wrapping), then one conversion.
  const double bound = std::sqrt(6.0 / static_cast<double>(*in1 * *in2 + *out));
  orlix_nn::init_uniform_fill(w, -bound, bound, 42);
  ORLIX_PY_LET(weight, new_tensor_object(orlix::Var::leaf(std::move(w), true)));
  Ref bias;
  if (*with_bias) {
    ORLIX_PY_LET(b, new_tensor_object(orlix::Var::leaf(orlix::TensorData::zeros_1d(*out), true)));
    bias = std::move(*b);
  }
  return create_py_object(PyBilinear{std::move(*weight), std::move(bias), *in1, *in2, *out});
}

constexpr const char* kForwardParams[] = {"x1", "x2"};
constexpr FunctionSignature kForward{"Bilinear.bilinear_forward", kForwardParams, 2, 2};

Outcome<Ref> forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyBilinear>(self));
  ORLIX_PY_LET(x1, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(x2, a.convert(1, extract_ref_Tensor));
  const orlix::Var weight = clone_tensor((*layer)->weight);
  const std::optional<orlix::Var> bias = clone_optional_tensor((*layer)->bias);
  return wrap_result_Tensor(run_unlocked([&] { return orlix_nn::bilinear(**x1, **x2, weight, bias); }));
}

PyMethodDef bilinear_methods[] = {
    fast_method<forward>("bilinear_forward",
                         "bilinear_forward($self, x1, x2)\n--\n\n"
                         "Bilinear forward: `bilinear_forward(x1, x2)`.\n\n"
                         "`x1` is `[batch, in1_features]`, `x2` is `[batch, in2_features]`; the result is\n"
                         "`[batch, out_features]` with `out[n, k] = x1[n] . W[k] . x2[n] + b[k]`."),
    parameters_method<PyBilinear>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    zero_grad_method<PyBilinear>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    state_dict_method<PyBilinear>("state_dict($self)\n--\n\nReturn a StateDict containing the layer weights."),
    load_state_dict_method<PyBilinear>(
        "load_state_dict($self, state_dict)\n--\n\nLoad weights from a StateDict into this layer."),
    kMethodEnd,
};

PyGetSetDef bilinear_getset[] = {
    field<&PyBilinear::weight>("weight",
                               "Bilinear weight tensor, shape `[out_features, in1_features, in2_features]`."),
    field<&PyBilinear::bias>("bias", "Optional bias, shape `[out_features]`."),
    kGetSetEnd,
};

LayerSlots<PyBilinear, bilinear_new> bilinear_slots(bilinear_methods, bilinear_getset);

}  // namespace

ClassDef bilinear_class{
    "Bilinear",
    "(in1_features, in2_features, out_features, bias=True)",
    "Python-exposed Bilinear interaction layer.\n"
    "\n"
    "Combines two inputs through a learnable `[out_features, in1_features, in2_features]` weight.",
    static_cast<int>(sizeof(Instance<PyBilinear>)),
    bilinear_slots.slots,
};

}  // namespace orlix::py
