// `TransformerEncoderLayer` and `TransformerDecoderLayer`: one Pre-LayerNorm layer each, its parameters held by
// sub-module objects of the module's own classes.
#include "python/nn/transformer_layers.hpp"

#include <string>
#include <utility>

#include "nn/transformer/config.hpp"

namespace orlix::py {

namespace {

// ---- wrapping a native layer ---------------------------------------------------------------------------------

// Stores a new sub-module object in its payload member, or passes the creation's error on.
Outcome<void> install(Ref& member, Outcome<Ref> made) {
  if (!made) return std::move(made).error();
  member = std::move(*made);
  return {};
}

Outcome<Ref> new_norm_object(orlix_nn::LayerNorm& norm) {
  ORLIX_PY_LET(weight, new_tensor_object(std::move(norm.weight)));
  ORLIX_PY_LET(bias, new_tensor_object(std::move(norm.bias)));
  return create_py_object(PyLayerNorm{std::move(*weight), std::move(*bias), orlix_nn::kTransformerNormEps});
}

Outcome<Ref> new_attention_object(orlix_nn::MhaParams& params, std::uint64_t num_heads) {
  ORLIX_PY_LET(layer, PyMultiHeadAttention::from_params(std::move(params), num_heads));
  return create_py_object(std::move(*layer));
}

Outcome<Ref> new_feed_forward_object(orlix_nn::Linear& linear1, orlix_nn::Linear& linear2, double dropout_p) {
  ORLIX_PY_LET(block, PyFeedForward::from_cores(std::move(linear1), std::move(linear2), dropout_p));
  return create_py_object(std::move(*block));
}

// ---- the values of one forward --------------------------------------------------------------------------------

struct NormClones {
  orlix::Var weight, bias;
  orlix_nn::NormWeights weights() const { return {&weight, &bias}; }
};

NormClones clone_norm(const Ref& norm) {
  const Shared<PyLayerNorm> n = Shared<PyLayerNorm>::momentary(norm.get());
  return NormClones{clone_tensor(n->weight), clone_tensor(n->bias)};
}

PyMultiHeadAttention::Clones clone_attention(const Ref& attention) {
  return Shared<PyMultiHeadAttention>::momentary(attention.get())->clones();
}

struct FeedForwardClones {
  orlix_nn::Linear linear1, linear2;
};

FeedForwardClones clone_feed_forward(const Ref& ffn) {
  const Shared<PyFeedForward> f = Shared<PyFeedForward>::momentary(ffn.get());
  orlix_nn::Linear first = f->core1();
  return FeedForwardClones{std::move(first), f->core2()};
}

}  // namespace

Outcome<PyTransformerEncoderLayer> PyTransformerEncoderLayer::from_core(orlix_nn::EncoderLayer core,
                                                                        std::uint64_t num_heads, std::uint64_t d_model,
                                                                        std::uint64_t d_ff) {
  PyTransformerEncoderLayer layer;
  layer.d_model = d_model;
  layer.d_ff = d_ff;
  layer.num_heads = num_heads;
  layer.dropout_p = core.dropout_p;
  ORLIX_PY_TRY(install(layer.norm1, new_norm_object(core.norm1)));
  ORLIX_PY_TRY(install(layer.self_attn, new_attention_object(core.self_attn, num_heads)));
  ORLIX_PY_TRY(install(layer.norm2, new_norm_object(core.norm2)));
  ORLIX_PY_TRY(install(layer.ffn, new_feed_forward_object(core.linear1, core.linear2, core.dropout_p)));
  return layer;
}

Outcome<orlix::Var> PyTransformerEncoderLayer::forward_var(const orlix::Var& src) const {
  if (auto error = orlix_nn::forward_heads_error(kName, num_heads)) return value_error(std::move(*error));
  const orlix::Var x = src;
  const NormClones n1 = clone_norm(norm1);
  const PyMultiHeadAttention::Clones attention = clone_attention(self_attn);
  const NormClones n2 = clone_norm(norm2);
  const FeedForwardClones ff = clone_feed_forward(ffn);
  const orlix_nn::EncoderLayerWeights w{n1.weights(), attention.weights(), n2.weights(), &ff.linear1, &ff.linear2,
                                        dropout_p};
  const std::uint64_t heads = num_heads;
  return detach_if_no_grad(run_unlocked([&] { return orlix_nn::encoder_layer_forward(heads, w, x); }));
}

Outcome<PyTransformerDecoderLayer> PyTransformerDecoderLayer::from_core(orlix_nn::DecoderLayer core,
                                                                        std::uint64_t num_heads, std::uint64_t d_model,
                                                                        std::uint64_t d_ff) {
  PyTransformerDecoderLayer layer;
  layer.d_model = d_model;
  layer.d_ff = d_ff;
  layer.num_heads = num_heads;
  layer.dropout_p = core.dropout_p;
  ORLIX_PY_TRY(install(layer.norm1, new_norm_object(core.norm1)));
  ORLIX_PY_TRY(install(layer.self_attn, new_attention_object(core.self_attn, num_heads)));
  ORLIX_PY_TRY(install(layer.norm2, new_norm_object(core.norm2)));
  ORLIX_PY_TRY(install(layer.cross_attn, new_attention_object(core.cross_attn, num_heads)));
  ORLIX_PY_TRY(install(layer.norm3, new_norm_object(core.norm3)));
  ORLIX_PY_TRY(install(layer.ffn, new_feed_forward_object(core.linear1, core.linear2, core.dropout_p)));
  return layer;
}

Outcome<orlix::Var> PyTransformerDecoderLayer::forward_var(const orlix::Var& tgt, const orlix::Var& memory) const {
  if (auto error = orlix_nn::forward_heads_error(kName, num_heads)) return value_error(std::move(*error));
  const orlix::Var x = tgt, m = memory;
  const NormClones n1 = clone_norm(norm1);
  const PyMultiHeadAttention::Clones self = clone_attention(self_attn);
  const NormClones n2 = clone_norm(norm2);
  const PyMultiHeadAttention::Clones cross = clone_attention(cross_attn);
  const NormClones n3 = clone_norm(norm3);
  const FeedForwardClones ff = clone_feed_forward(ffn);
  const orlix_nn::DecoderLayerWeights w{n1.weights(),    self.weights(), n2.weights(), cross.weights(),
                                        n3.weights(),    &ff.linear1,    &ff.linear2,  dropout_p};
  const std::uint64_t heads = num_heads;
  return detach_if_no_grad(run_unlocked([&] { return orlix_nn::decoder_layer_forward(heads, w, x, m); }));
}

namespace {

// ---- constructors ---------------------------------------------------------------------------------------------

constexpr const char* kNewParams[] = {"d_model", "d_ff", "num_heads", "dropout_p"};

// A layer of class `Layer` from checked arguments: the validator, the native layer, its sub-module objects.
template <class Layer, auto MakeCore>
Outcome<Ref> layer_new(const FunctionSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(d_model, a.convert(0, to_u64));
  ORLIX_PY_LET(d_ff, a.convert(1, to_u64));
  ORLIX_PY_LET(num_heads, a.convert_or(2, std::uint64_t{8}, to_u64));
  ORLIX_PY_LET(dropout_p, a.convert_or(3, 0.0, to_f64));
  if (auto error = orlix_nn::config_error({Layer::kName, *d_model, *num_heads, *dropout_p, {}})) {
    return value_error(std::move(*error));
  }
  ORLIX_PY_LET(layer, Layer::from_core(MakeCore(*num_heads, *d_model, *d_ff, *dropout_p), *num_heads, *d_model, *d_ff));
  return create_py_object(std::move(*layer));
}

constexpr FunctionSignature kEncoderNew{"TransformerEncoderLayer.__new__", kNewParams, 4, 2};
constexpr FunctionSignature kDecoderNew{"TransformerDecoderLayer.__new__", kNewParams, 4, 2};

Outcome<Ref> encoder_layer_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return layer_new<PyTransformerEncoderLayer, orlix_nn::encoder_layer_new>(kEncoderNew, args, nargs, kwnames);
}
Outcome<Ref> decoder_layer_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return layer_new<PyTransformerDecoderLayer, orlix_nn::decoder_layer_new>(kDecoderNew, args, nargs, kwnames);
}

// ---- forward --------------------------------------------------------------------------------------------------

constexpr const char* kEncoderForwardParams[] = {"src"};
constexpr FunctionSignature kEncoderForward{"TransformerEncoderLayer.forward", kEncoderForwardParams, 1, 1};

Outcome<Ref> encoder_layer_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kEncoderForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyTransformerEncoderLayer>(self));
  ORLIX_PY_LET(src, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(out, (*layer)->forward_var(**src));
  return create_py_object_Tensor(std::move(*out));
}

constexpr const char* kDecoderForwardParams[] = {"tgt", "memory"};
constexpr FunctionSignature kDecoderForward{"TransformerDecoderLayer.forward", kDecoderForwardParams, 2, 2};

Outcome<Ref> decoder_layer_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kDecoderForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyTransformerDecoderLayer>(self));
  ORLIX_PY_LET(tgt, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(memory, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(out, (*layer)->forward_var(**tgt, **memory));
  return create_py_object_Tensor(std::move(*out));
}

// ---- tables ---------------------------------------------------------------------------------------------------

PyMethodDef encoder_layer_methods[] = {
    fast_method<encoder_layer_forward>("forward",
                                       "forward($self, src)\n--\n\n"
                                       "Pre-LayerNorm self-attention encoder forward.\n\n"
                                       "- `src`: `[batch, seq, d_model]`\n\n"
                                       "Returns `[batch, seq, d_model]`."),
    composite_parameters_method<PyTransformerEncoderLayer>("parameters($self)\n--\n\nReturn all learnable parameters."),
    composite_zero_grad_method<PyTransformerEncoderLayer>("zero_grad($self)\n--\n\nZero gradients of all parameters."),
    kMethodEnd,
};

PyGetSetDef encoder_layer_getset[] = {
    field<&PyTransformerEncoderLayer::norm1>("norm1", "Pre-LayerNorm before self-attention."),
    field<&PyTransformerEncoderLayer::self_attn>("self_attn", "Multi-head self-attention sub-layer."),
    field<&PyTransformerEncoderLayer::norm2>("norm2", "Pre-LayerNorm before FFN."),
    field<&PyTransformerEncoderLayer::ffn>("ffn", "Position-wise feed-forward sub-layer."),
    field<&PyTransformerEncoderLayer::d_model>("d_model", "Model embedding dimensionality."),
    field<&PyTransformerEncoderLayer::d_ff>("d_ff", "Feed-forward hidden dimensionality."),
    field<&PyTransformerEncoderLayer::num_heads>("num_heads", "Number of attention heads."),
    field<&PyTransformerEncoderLayer::dropout_p>("dropout_p", "Dropout probability."),
    kGetSetEnd,
};

PyMethodDef decoder_layer_methods[] = {
    fast_method<decoder_layer_forward>("forward",
                                       "forward($self, tgt, memory)\n--\n\n"
                                       "Pre-LN cross-attention decoder forward.\n\n"
                                       "- `tgt`:    `[batch, seq_tgt, d_model]`\n"
                                       "- `memory`: `[batch, seq_src, d_model]`\n\n"
                                       "Returns `[batch, seq_tgt, d_model]`."),
    composite_parameters_method<PyTransformerDecoderLayer>("parameters($self)\n--\n\nReturn all learnable parameters."),
    composite_zero_grad_method<PyTransformerDecoderLayer>("zero_grad($self)\n--\n\nZero gradients of all parameters."),
    kMethodEnd,
};

PyGetSetDef decoder_layer_getset[] = {
    field<&PyTransformerDecoderLayer::norm1>("norm1", "Pre-LayerNorm before masked self-attention."),
    field<&PyTransformerDecoderLayer::self_attn>("self_attn", "Multi-head masked self-attention sub-layer (causal mask)."),
    field<&PyTransformerDecoderLayer::norm2>("norm2", "Pre-LayerNorm before cross-attention."),
    field<&PyTransformerDecoderLayer::cross_attn>("cross_attn",
                                                  "Multi-head cross-attention sub-layer (encoder memory as keys/values)."),
    field<&PyTransformerDecoderLayer::norm3>("norm3", "Pre-LayerNorm before FFN."),
    field<&PyTransformerDecoderLayer::ffn>("ffn", "Position-wise feed-forward sub-layer."),
    field<&PyTransformerDecoderLayer::d_model>("d_model", "Model embedding dimensionality."),
    field<&PyTransformerDecoderLayer::d_ff>("d_ff", "Feed-forward hidden dimensionality."),
    field<&PyTransformerDecoderLayer::num_heads>("num_heads", "Number of attention heads."),
    field<&PyTransformerDecoderLayer::dropout_p>("dropout_p", "Dropout probability."),
    kGetSetEnd,
};

LayerSlots<PyTransformerEncoderLayer, encoder_layer_new> encoder_layer_slots(encoder_layer_methods,
                                                                               encoder_layer_getset);
LayerSlots<PyTransformerDecoderLayer, decoder_layer_new> decoder_layer_slots(decoder_layer_methods,
                                                                               decoder_layer_getset);

}  // namespace

ClassDef transformer_encoder_layer_class{
    "TransformerEncoderLayer",
    "(d_model, d_ff, num_heads=8, dropout_p=0.0)",
    "Python-exposed Transformer Encoder Layer (Pre-LayerNorm).\n"
    "\n"
    "Stores all learnable parameters as accessible sub-modules so weights can be\n"
    "read, written, and differentiated from Python.\n"
    "\n"
    "```python\n"
    "enc = pyorlix.TransformerEncoderLayer(d_model=64, d_ff=256, num_heads=4)\n"
    "out = enc.forward(src)                  # src: [batch, seq, d_model]\n"
    "enc.self_attn.w_q.data = wq            # set self-attention projection\n"
    "enc.norm1.weight.data = gamma          # set LayerNorm scale\n"
    "len(enc.parameters())                  # 16 (with biases)\n"
    "```",
    static_cast<int>(sizeof(Instance<PyTransformerEncoderLayer>)),
    encoder_layer_slots.slots,
};

ClassDef transformer_decoder_layer_class{
    "TransformerDecoderLayer",
    "(d_model, d_ff, num_heads=8, dropout_p=0.0)",
    "Python-exposed Transformer Decoder Layer (Pre-LayerNorm).\n"
    "\n"
    "Stores all learnable parameters as accessible sub-modules so weights can be\n"
    "read, written, and differentiated from Python.\n"
    "\n"
    "```python\n"
    "dec = pyorlix.TransformerDecoderLayer(d_model=64, d_ff=256, num_heads=4)\n"
    "out = dec.forward(tgt, memory)          # tgt, memory: [batch, seq, d_model]\n"
    "dec.self_attn.w_q.data = wq            # set self-attention projection\n"
    "dec.cross_attn.w_q.data = wq_cross     # set cross-attention projection\n"
    "dec.norm1.weight.data = gamma          # set LayerNorm scale\n"
    "len(dec.parameters())                  # 26 (with biases)\n"
    "```",
    static_cast<int>(sizeof(Instance<PyTransformerDecoderLayer>)),
    decoder_layer_slots.slots,
};

}  // namespace orlix::py
