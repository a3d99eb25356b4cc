// `MultiHeadAttention` (self- and cross-attention with learned projections) and `ScaledDotProductAttention`
// (the stateless attention as a layer).
#include "python/nn/attention.hpp"

#include <cmath>
#include <string>

#include "autograd/ops/nn/attention.hpp"
#include "base/failure.hpp"
#include "nn/transformer/config.hpp"

namespace orlix::py {

orlix_nn::MhaWeights PyMultiHeadAttention::Clones::weights() const {
  auto opt = [](const std::optional<orlix::Var>& v) { return v ? &*v : nullptr; };
  return orlix_nn::MhaWeights{&w_q, &w_k, &w_v, &w_o, opt(b_q), opt(b_k), opt(b_v), opt(b_o)};
}

Outcome<PyMultiHeadAttention> PyMultiHeadAttention::from_params(orlix_nn::MhaParams p, std::uint64_t num_heads) {
  PyMultiHeadAttention layer;
  layer.d_model = p.d_model;
  layer.num_heads = num_heads;
  // Objects made in state order; a failed creation releases those made before with `layer`.
  ORLIX_PY_LET(w_q, new_tensor_object(std::move(p.w_q)));
  layer.w_q = std::move(*w_q);
  ORLIX_PY_LET(b_q, new_optional_tensor_object(std::move(p.b_q)));
  layer.b_q = std::move(*b_q);
  ORLIX_PY_LET(w_k, new_tensor_object(std::move(p.w_k)));
  layer.w_k = std::move(*w_k);
  ORLIX_PY_LET(b_k, new_optional_tensor_object(std::move(p.b_k)));
  layer.b_k = std::move(*b_k);
  ORLIX_PY_LET(w_v, new_tensor_object(std::move(p.w_v)));
  layer.w_v = std::move(*w_v);
  ORLIX_PY_LET(b_v, new_optional_tensor_object(std::move(p.b_v)));
  layer.b_v = std::move(*b_v);
  ORLIX_PY_LET(w_o, new_tensor_object(std::move(p.w_o)));
  layer.w_o = std::move(*w_o);
  ORLIX_PY_LET(b_o, new_optional_tensor_object(std::move(p.b_o)));
  layer.b_o = std::move(*b_o);
  return layer;
}

PyMultiHeadAttention::Clones PyMultiHeadAttention::clones() const {
  Clones c;
  c.w_q = clone_tensor(w_q);
  c.b_q = clone_optional_tensor(b_q);
  c.w_k = clone_tensor(w_k);
  c.b_k = clone_optional_tensor(b_k);
  c.w_v = clone_tensor(w_v);
  c.b_v = clone_optional_tensor(b_v);
  c.w_o = clone_tensor(w_o);
  c.b_o = clone_optional_tensor(b_o);
  return c;
}

namespace {

// ---- MultiHeadAttention ---------------------------------------------------------------------------------------

constexpr const char* kMhaNewParams[] = {"d_model", "num_heads", "bias"};
constexpr FunctionSignature kMhaNew{"MultiHeadAttention.__new__", kMhaNewParams, 3, 1};

Outcome<Ref> mha_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kMhaNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(d_model, a.convert(0, to_u64));
  ORLIX_PY_LET(num_heads, a.convert_or(1, std::uint64_t{8}, to_u64));
  ORLIX_PY_LET(bias, a.convert_or(2, true, to_bool));
  if (auto error = orlix_nn::config_error({"PyMultiHeadAttention", *d_model, *num_heads, {}, {}})) {
    return value_error(std::move(*error));
  }
  ORLIX_PY_LET(layer, PyMultiHeadAttention::from_params(orlix_nn::mha_new(*num_heads, *d_model, *bias), *num_heads));
  return create_py_object(std::move(*layer));
}

Outcome<std::optional<TensorRef>> optional_tensor(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::optional<TensorRef>();
  ORLIX_PY_LET(t, extract_ref_Tensor(o));
  return std::optional<TensorRef>(std::move(*t));
}

// The attention of a borrowed layer over clones of its parameters, with the interpreter lock released.
Outcome<Ref> run_attention(const PyMultiHeadAttention& layer, const orlix::Var& query, const orlix::Var& key,
                           const orlix::Var& value, const std::optional<TensorRef>& mask) {
  const PyMultiHeadAttention::Clones params = layer.clones();
  const orlix::Var q = query, k = key, v = value;
  std::optional<orlix::Var> m;
  if (mask) m = **mask;
  const std::uint64_t heads = layer.num_heads;
  return wrap_result_Tensor(run_unlocked([&] {
    if (auto error = orlix_nn::forward_heads_error("PyMultiHeadAttention", heads)) orlix::invariant_failure(*error);
    return orlix_nn::mha_forward(heads, q, k, v, params.weights(), m ? &*m : nullptr);
  }));
}

constexpr const char* kForwardParams[] = {"input", "key_padding_mask"};
constexpr FunctionSignature kForward{"MultiHeadAttention.forward", kForwardParams, 2, 1};

Outcome<Ref> mha_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyMultiHeadAttention>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(mask, a.convert(1, optional_tensor));
  return run_attention(**layer, **input, **input, **input, *mask);
}

constexpr const char* kCrossParams[] = {"query", "key", "value", "key_padding_mask"};
constexpr FunctionSignature kCross{"MultiHeadAttention.forward_cross", kCrossParams, 4, 3};

Outcome<Ref> mha_forward_cross(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kCross);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyMultiHeadAttention>(self));
  ORLIX_PY_LET(query, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(key, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(value, a.convert(2, extract_ref_Tensor));
  ORLIX_PY_LET(mask, a.convert(3, optional_tensor));
  return run_attention(**layer, **query, **key, **value, *mask);
}

PyMethodDef mha_methods[] = {
    fast_method<mha_forward>("forward",
                             "forward($self, input, key_padding_mask=None)\n--\n\n"
                             "Self-attention forward pass (Q = K = V = input).\n\n"
                             "Input shape: `[batch, seq, d_model]`. Returns same shape."),
    fast_method<mha_forward_cross>("forward_cross",
                                   "forward_cross($self, query, key, value, key_padding_mask=None)\n--\n\n"
                                   "Cross-attention forward pass.\n\n"
                                   "- `query`: `[batch, seq_q, d_model]`\n"
                                   "- `key`:   `[batch, seq_k, d_model]`\n"
                                   "- `value`: `[batch, seq_k, d_model]`\n\n"
                                   "Returns `[batch, seq_q, d_model]`."),
    parameters_method<PyMultiHeadAttention>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    zero_grad_method<PyMultiHeadAttention>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    state_dict_method<PyMultiHeadAttention>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyMultiHeadAttention>("load_state_dict($self, state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    kMethodEnd,
};

PyGetSetDef mha_getset[] = {
    field<&PyMultiHeadAttention::w_q>("w_q", "Query projection weight, shape `[d_model, d_model]`."),
    field<&PyMultiHeadAttention::b_q>("b_q", "Query projection bias, shape `[d_model]`."),
    field<&PyMultiHeadAttention::w_k>("w_k", "Key projection weight, shape `[d_model, d_model]`."),
    field<&PyMultiHeadAttention::b_k>("b_k", "Key projection bias, shape `[d_model]`."),
    field<&PyMultiHeadAttention::w_v>("w_v", "Value projection weight, shape `[d_model, d_model]`."),
    field<&PyMultiHeadAttention::b_v>("b_v", "Value projection bias, shape `[d_model]`."),
    field<&PyMultiHeadAttention::w_o>("w_o", "Output projection weight, shape `[d_model, d_model]`."),
    field<&PyMultiHeadAttention::b_o>("b_o", "Output projection bias, shape `[d_model]`."),
    field<&PyMultiHeadAttention::d_model>("d_model", "Model embedding dimensionality."),
    field<&PyMultiHeadAttention::num_heads>("num_heads", "Number of attention heads."),
    kGetSetEnd,
};

LayerSlots<PyMultiHeadAttention, mha_new> mha_slots(mha_methods, mha_getset);

// ---- ScaledDotProductAttention ----------------------------------------------------------------------------------

struct PyScaledDotProductAttention {
  static constexpr ClassDef& kClass = scaled_dot_product_attention_class;
  std::optional<double> scale;  // none: 1/√(query's last extent) at each call
  bool is_causal = false;
};

constexpr const char* kSdpaNewParams[] = {"scale", "is_causal"};
constexpr FunctionSignature kSdpaNew{"ScaledDotProductAttention.__new__", kSdpaNewParams, 2, 0};

Outcome<Ref> sdpa_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kSdpaNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(scale, a.convert_optional(0, to_f64));
  ORLIX_PY_LET(is_causal, a.convert_or(1, false, to_bool));
  return create_py_object(PyScaledDotProductAttention{*scale, *is_causal});
}

constexpr const char* kSdpaForwardParams[] = {"query", "key", "value", "key_padding_mask"};
constexpr FunctionSignature kSdpaForward{"ScaledDotProductAttention.forward", kSdpaForwardParams, 4, 3};

Outcome<Ref> sdpa_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kSdpaForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyScaledDotProductAttention>(self));
  ORLIX_PY_LET(q, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(k, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(v, a.convert(2, extract_ref_Tensor));
  ORLIX_PY_LET(mask, a.convert(3, optional_tensor));
  const orlix::Var query = **q, key = **k, value = **v;
  std::optional<orlix::Var> m;
  if (*mask) m = ***mask;
  const double scale = (*layer)->scale ? *(*layer)->scale : orlix_autograd::default_attention_scale(query.data);
  const bool causal = (*layer)->is_causal;
  // The attention reads views (slices, transposes, broadcasts) through their layouts.
  return wrap_result_Tensor(run_unlocked([&] {
    const orlix::Var* mp = m ? &*m : nullptr;
    return orlix_autograd::sdp_attention_output(query, key, value, mp, scale, causal);
  }));
}

Outcome<Ref> sdpa_scale(PyObject* self) {
  ORLIX_PY_LET(layer, extract_ref<PyScaledDotProductAttention>(self));
  return (*layer)->scale ? py_float(*(*layer)->scale) : Ref::borrow(Py_None);
}

inline constexpr char kIgnoredStateDict[] = "_state_dict";

PyMethodDef sdpa_methods[] = {
    fast_method<sdpa_forward>("forward",
                              "forward($self, query, key, value, key_padding_mask=None)\n--\n\n"
                              "Forward pass: `(query, key, value) → attended output`."),
    parameters_method<PyScaledDotProductAttention>("parameters($self)\n--\n\nReturns an empty parameter list."),
    zero_grad_method<PyScaledDotProductAttention>("zero_grad($self)\n--\n\nNo-op (no gradients to zero)."),
    state_dict_method<PyScaledDotProductAttention>(
        "state_dict($self)\n--\n\nReturns an empty state dict (no learnable parameters)."),
    load_state_dict_method<PyScaledDotProductAttention, kIgnoredStateDict>(
        "load_state_dict($self, _state_dict)\n--\n\nNo-op load (no parameters to restore)."),
    kMethodEnd,
};

PyGetSetDef sdpa_getset[] = {
    PyGetSetDef{"scale", &getter_entry<sdpa_scale>, nullptr,
                "Optional scaling factor applied before the softmax.  If `None` the\n"
                "default `1 / sqrt(d_k)` scaling is computed at forward-pass time.",
                nullptr},
    field<&PyScaledDotProductAttention::is_causal>("is_causal", "If `true` applies a causal lower-triangular mask."),
    kGetSetEnd,
};

LayerSlots<PyScaledDotProductAttention, sdpa_new> sdpa_slots(sdpa_methods, sdpa_getset);

}  // namespace

ClassDef multi_head_attention_class{
    "MultiHeadAttention",
    "(d_model, num_heads=8, bias=True)",
    "\nSupported `num_heads` values at runtime: 1, 2, 4, 8, 16, 32.\n`d_model` must be divisible by `num_heads`.",
    static_cast<int>(sizeof(Instance<PyMultiHeadAttention>)),
    mha_slots.slots,
};

ClassDef scaled_dot_product_attention_class{
    "ScaledDotProductAttention",
    "(scale=None, is_causal=False)",
    "Stateless Scaled Dot-Product Attention module.\n"
    "\n"
    "- `query`: `[batch, seq_q, d_k]`\n"
    "- `key`:   `[batch, seq_k, d_k]`\n"
    "- `value`: `[batch, seq_k, d_v]`\n"
    "- `key_padding_mask`: `[batch', seq_k]` with batch' dividing batch, or `[seq_k]`; a 0 entry removes that key\n"
    "\n"
    "Returns `[batch, seq_q, d_v]`.",
    static_cast<int>(sizeof(Instance<PyScaledDotProductAttention>)),
    sdpa_slots.slots,
};

}  // namespace orlix::py
