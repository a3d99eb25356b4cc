// `TransformerEncoder` and `TransformerDecoder` (stacks of layer objects run in order, no final normalisation)
// and `Transformer` (one of each: encode the source, decode the target against it).
//
// A stack is built whole before any object exists: the validator, then every native layer, then the layer
// objects in order. It keeps its layers as objects of the layer classes, so every layer and parameter stays
// reachable through `layers`, and a forward runs them as they are at the moment of the call, each borrowed shared
// for its own step.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "nn/feed_forward.hpp"
#include "nn/transformer/config.hpp"
#include "python/nn/transformer_layers.hpp"

namespace orlix::py {

namespace {

// What differs between the two stacks.
template <class Layer>
struct StackKind;

template <>
struct StackKind<PyTransformerEncoderLayer> {
  static constexpr ClassDef& kClass = transformer_encoder_class;
  static constexpr const char* kName = "TransformerEncoder";
  static orlix_nn::EncoderLayer make(std::uint64_t h, std::uint64_t d, std::uint64_t f, double p) {
    return orlix_nn::encoder_layer_new(h, d, f, p);
  }
};

template <>
struct StackKind<PyTransformerDecoderLayer> {
  static constexpr ClassDef& kClass = transformer_decoder_class;
  static constexpr const char* kName = "TransformerDecoder";
  static orlix_nn::DecoderLayer make(std::uint64_t h, std::uint64_t d, std::uint64_t f, double p) {
    return orlix_nn::decoder_layer_new(h, d, f, p);
  }
};

template <class Layer>
struct PyStack {
  static constexpr ClassDef& kClass = StackKind<Layer>::kClass;
  using layer_payload = Layer;
  std::vector<Ref> layers;  // layer objects in stack order; element 0 runs first
  static constexpr std::tuple kReferences{&PyStack::layers};
  std::uint64_t d_model = 0;
  std::uint64_t d_ff = 0;
  std::uint64_t num_heads = 0;
  double dropout_p = 0.0;
  static constexpr auto kLayerList = &PyStack::layers;

  static Outcome<PyStack> build(std::uint64_t d_model, std::uint64_t d_ff, std::uint64_t num_heads,
                                std::uint64_t num_layers, double dropout_p) {
    if (auto error = orlix_nn::config_error({StackKind<Layer>::kName, d_model, num_heads, dropout_p, num_layers})) {
      return value_error(std::move(*error));
    }
    using Core = decltype(StackKind<Layer>::make(0, 0, 0, 0.0));
    std::vector<Core> cores;
    cores.reserve(num_layers);
    for (std::uint64_t i = 0; i < num_layers; ++i) cores.push_back(StackKind<Layer>::make(num_heads, d_model, d_ff, dropout_p));
    PyStack stack{{}, d_model, d_ff, num_heads, dropout_p};
    stack.layers.reserve(num_layers);
    for (Core& core : cores) {
      ORLIX_PY_LET(payload, Layer::from_core(std::move(core), num_heads, d_model, d_ff));
      ORLIX_PY_LET(object, create_py_object(std::move(*payload)));
      stack.layers.push_back(std::move(*object));
    }
    return stack;
  }

  // The layers in order on x (and the same extra inputs for each); the first error stops the run.
  template <class... Extra>
  Outcome<orlix::Var> forward_layers(const orlix::Var& input, const Extra&... extra) const {
    // Layers that record nothing pass their feed-forward hidden buffer on to the next one.
    const orlix_nn::HiddenBufferScope hidden;
    orlix::Var x = input;
    for (const Ref& object : layers) {
      const Shared<Layer> layer = Shared<Layer>::momentary(object.get());
      ORLIX_PY_LET(y, layer->forward_var(x, extra...));
      x = std::move(*y);
    }
    return x;
  }
};

using PyTransformerEncoder = PyStack<PyTransformerEncoderLayer>;
using PyTransformerDecoder = PyStack<PyTransformerDecoderLayer>;

// ---- the stack classes --------------------------------------------------------------------------------------

constexpr const char* kStackNewParams[] = {"d_model", "d_ff", "num_heads", "num_layers", "dropout_p"};

template <class Layer>
Outcome<Ref> stack_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(StackKind<Layer>::kName) + ".__new__";
  static const FunctionSignature kSig{kName.c_str(), kStackNewParams, 5, 2};
  Arguments<5> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(d_model, a.convert(0, to_u64));
  ORLIX_PY_LET(d_ff, a.convert(1, to_u64));
  ORLIX_PY_LET(num_heads, a.convert_or(2, std::uint64_t{8}, to_u64));
  ORLIX_PY_LET(num_layers, a.convert_or(3, std::uint64_t{6}, to_u64));
  ORLIX_PY_LET(dropout_p, a.convert_or(4, 0.0, to_f64));
  ORLIX_PY_LET(stack, PyStack<Layer>::build(*d_model, *d_ff, *num_heads, *num_layers, *dropout_p));
  return create_py_object(std::move(*stack));
}

constexpr const char* kEncoderForwardParams[] = {"src"};
constexpr FunctionSignature kEncoderForward{"TransformerEncoder.forward", kEncoderForwardParams, 1, 1};

Outcome<Ref> encoder_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kEncoderForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(stack, extract_ref<PyTransformerEncoder>(self));
  ORLIX_PY_LET(src, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(out, (*stack)->forward_layers(**src));
  return create_py_object_Tensor(std::move(*out));
}

constexpr const char* kDecoderForwardParams[] = {"tgt", "memory"};
constexpr FunctionSignature kDecoderForward{"TransformerDecoder.forward", kDecoderForwardParams, 2, 2};

Outcome<Ref> decoder_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kDecoderForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(stack, extract_ref<PyTransformerDecoder>(self));
  ORLIX_PY_LET(tgt, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(memory, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(out, (*stack)->forward_layers(**tgt, **memory));
  return create_py_object_Tensor(std::move(*out));
}

template <class Layer>
Outcome<Ref> stack_layers(PyObject* self) {
  ORLIX_PY_LET(stack, extract_ref<PyStack<Layer>>(self));
  std::vector<Ref> items;
  for (const Ref& layer : (*stack)->layers) items.push_back(Ref::borrow(layer.get()));
  return list_from_objects(std::move(items));
}

template <class Layer>
Outcome<Ref> stack_num_layers(PyObject* self) {
  ORLIX_PY_LET(stack, extract_ref<PyStack<Layer>>(self));
  return py_int(std::uint64_t{(*stack)->layers.size()});
}

PyMethodDef encoder_methods[] = {
    fast_method<encoder_forward>("forward",
                                 "forward($self, src)\n--\n\n"
                                 "Forward pass through all encoder layers sequentially.\n\n"
                                 "- `src`: `[batch, seq, d_model]`\n\n"
                                 "Returns `[batch, seq, d_model]`."),
    composite_parameters_method<PyTransformerEncoder>(
        "parameters($self)\n--\n\nReturn all learnable parameters across all encoder layers."),
    composite_zero_grad_method<PyTransformerEncoder>(
        "zero_grad($self)\n--\n\nZero gradients of all parameters across all encoder layers."),
    kMethodEnd,
};

PyMethodDef decoder_methods[] = {
    fast_method<decoder_forward>("forward",
                                 "forward($self, tgt, memory)\n--\n\n"
                                 "Forward pass through all decoder layers sequentially.\n\n"
                                 "- `tgt`: `[batch, seq_tgt, d_model]`\n"
                                 "- `memory`: `[batch, seq_src, d_model]` (encoder output)\n\n"
                                 "Returns `[batch, seq_tgt, d_model]`."),
    composite_parameters_method<PyTransformerDecoder>(
        "parameters($self)\n--\n\nReturn all learnable parameters across all decoder layers."),
    composite_zero_grad_method<PyTransformerDecoder>(
        "zero_grad($self)\n--\n\nZero gradients of all parameters across all decoder layers."),
    kMethodEnd,
};

template <class Layer>
struct StackAttributes {
  PyGetSetDef rows[7];
  StackAttributes(const char* layers_doc, const char* count_doc)
      : rows{
            {"layers", &getter_entry<stack_layers<Layer>>, nullptr, layers_doc, nullptr},
            field<&PyStack<Layer>::d_model>("d_model", "Model embedding dimensionality."),
            field<&PyStack<Layer>::d_ff>("d_ff", "Feed-forward hidden dimensionality."),
            field<&PyStack<Layer>::num_heads>("num_heads", "Number of attention heads."),
            field<&PyStack<Layer>::dropout_p>("dropout_p", "Dropout probability."),
            {"num_layers", &getter_entry<stack_num_layers<Layer>>, nullptr, count_doc, nullptr},
            kGetSetEnd,
        } {}
};

StackAttributes<PyTransformerEncoderLayer> encoder_getset("The ordered list of encoder layers.",
                                                          "Return the number of encoder layers.");
StackAttributes<PyTransformerDecoderLayer> decoder_getset("The ordered list of decoder layers.",
                                                          "Return the number of decoder layers.");

LayerSlots<PyTransformerEncoder, stack_new<PyTransformerEncoderLayer>> encoder_slots(encoder_methods,
                                                                                      encoder_getset.rows);
LayerSlots<PyTransformerDecoder, stack_new<PyTransformerDecoderLayer>> decoder_slots(decoder_methods,
                                                                                      decoder_getset.rows);

// ---- Transformer ------------------------------------------------------------------------------------------------

struct PyTransformer {
  static constexpr ClassDef& kClass = transformer_class;
  Ref encoder;  // TransformerEncoder
  Ref decoder;  // TransformerDecoder
  static constexpr std::tuple kReferences{&PyTransformer::encoder, &PyTransformer::decoder};
  std::uint64_t d_model = 0;
  std::uint64_t d_ff = 0;
  std::uint64_t num_heads = 0;
  double dropout_p = 0.0;
  static constexpr std::tuple kSubLayers{SubLayer<&PyTransformer::encoder, PyTransformerEncoder>{},
                                         SubLayer<&PyTransformer::decoder, PyTransformerDecoder>{}};
};

constexpr const char* kModelNewParams[] = {"d_model",        "d_ff",           "num_heads",
                                           "num_enc_layers", "num_dec_layers", "dropout_p"};
constexpr FunctionSignature kModelNew{"Transformer.__new__", kModelNewParams, 6, 2};

Outcome<Ref> transformer_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<6> a(kModelNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(d_model, a.convert(0, to_u64));
  ORLIX_PY_LET(d_ff, a.convert(1, to_u64));
  ORLIX_PY_LET(num_heads, a.convert_or(2, std::uint64_t{8}, to_u64));
  ORLIX_PY_LET(enc_layers, a.convert_or(3, std::uint64_t{6}, to_u64));
  ORLIX_PY_LET(dec_layers, a.convert_or(4, std::uint64_t{6}, to_u64));
  ORLIX_PY_LET(dropout_p, a.convert_or(5, 0.0, to_f64));
  if (*d_model == 0 || *num_heads == 0 || *d_model % *num_heads != 0) {
    return value_error("Transformer: d_model (" + std::to_string(*d_model) + ") must be a positive multiple of num_heads (" +
                       std::to_string(*num_heads) + ")");
  }
  ORLIX_PY_LET(enc, PyTransformerEncoder::build(*d_model, *d_ff, *num_heads, *enc_layers, *dropout_p));
  ORLIX_PY_LET(encoder, create_py_object(std::move(*enc)));
  ORLIX_PY_LET(dec, PyTransformerDecoder::build(*d_model, *d_ff, *num_heads, *dec_layers, *dropout_p));
  ORLIX_PY_LET(decoder, create_py_object(std::move(*dec)));
  return create_py_object(
      PyTransformer{std::move(*encoder), std::move(*decoder), *d_model, *d_ff, *num_heads, *dropout_p});
}

constexpr const char* kModelForwardParams[] = {"src", "tgt"};
constexpr FunctionSignature kModelForward{"Transformer.forward", kModelForwardParams, 2, 2};

Outcome<Ref> transformer_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kModelForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(model, extract_ref<PyTransformer>(self));
  ORLIX_PY_LET(src, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(tgt, a.convert(1, extract_ref_Tensor));
  orlix::Var memory;
  {
    const Shared<PyTransformerEncoder> encoder = Shared<PyTransformerEncoder>::momentary((*model)->encoder.get());
    ORLIX_PY_LET(encoded, encoder->forward_layers(**src));
    memory = std::move(*encoded);
  }
  const Shared<PyTransformerDecoder> decoder = Shared<PyTransformerDecoder>::momentary((*model)->decoder.get());
  ORLIX_PY_LET(out, decoder->forward_layers(**tgt, memory));
  return create_py_object_Tensor(std::move(*out));
}

Outcome<Ref> num_enc_layers(PyObject* self) {
  ORLIX_PY_LET(model, extract_ref<PyTransformer>(self));
  return py_int(std::uint64_t{Shared<PyTransformerEncoder>::momentary((*model)->encoder.get())->layers.size()});
}

Outcome<Ref> num_dec_layers(PyObject* self) {
  ORLIX_PY_LET(model, extract_ref<PyTransformer>(self));
  return py_int(std::uint64_t{Shared<PyTransformerDecoder>::momentary((*model)->decoder.get())->layers.size()});
}

PyMethodDef transformer_methods[] = {
    fast_method<transformer_forward>(
        "forward",
        "forward($self, src, tgt)\n--\n\nFull seq2seq forward: encode `src`, then decode `tgt` with encoder memory."),
    composite_parameters_method<PyTransformer>(
        "parameters($self)\n--\n\nReturn all learnable parameters across encoder and decoder.\n"
        "Collect all learnable parameters from encoder and decoder."),
    composite_zero_grad_method<PyTransformer>(
        "zero_grad($self)\n--\n\nZero gradients of all parameters across encoder and decoder.\n"
        "Zero all encoder and decoder parameter gradients."),
    kMethodEnd,
};

PyGetSetDef transformer_getset[] = {
    field<&PyTransformer::encoder>("encoder", "Encoder sub-module."),
    field<&PyTransformer::decoder>("decoder", "Decoder sub-module."),
    field<&PyTransformer::d_model>("d_model", "Model embedding dimensionality."),
    field<&PyTransformer::d_ff>("d_ff", "Feed-forward hidden dimensionality."),
    field<&PyTransformer::num_heads>("num_heads", "Number of attention heads."),
    field<&PyTransformer::dropout_p>("dropout_p", "Dropout probability."),
    {"num_enc_layers", &getter_entry<num_enc_layers>, nullptr, "Return the number of encoder layers.", nullptr},
    {"num_dec_layers", &getter_entry<num_dec_layers>, nullptr, "Return the number of decoder layers.", nullptr},
    kGetSetEnd,
};

LayerSlots<PyTransformer, transformer_new> transformer_slots(transformer_methods, transformer_getset);

}  // namespace

ClassDef transformer_encoder_class{
    "TransformerEncoder",
    "(d_model, d_ff, num_heads=8, num_layers=6, dropout_p=0.0)",
    "Stack of `TransformerEncoderLayer`s forming the encoder half of a\n"
    "transformer (encoder–decoder architecture).\n"
    "\n"
    "Pre-LayerNorm, self-attention + FFN. All sub-modules accessible and\n"
    "mutable from Python.",
    static_cast<int>(sizeof(Instance<PyTransformerEncoder>)),
    encoder_slots.slots,
};

ClassDef transformer_decoder_class{
    "TransformerDecoder",
    "(d_model, d_ff, num_heads=8, num_layers=6, dropout_p=0.0)",
    "Stack of `TransformerDecoderLayer`s forming the decoder half of a\n"
    "transformer (encoder–decoder architecture).\n"
    "\n"
    "Pre-LayerNorm, causal-masked self-attention + cross-attention + FFN.\n"
    "All sub-modules accessible and mutable from Python.",
    static_cast<int>(sizeof(Instance<PyTransformerDecoder>)),
    decoder_slots.slots,
};

ClassDef transformer_class{
    "Transformer",
    "(d_model, d_ff, num_heads=8, num_enc_layers=6, num_dec_layers=6, dropout_p=0.0)",
    "Full encoder–decoder transformer (Pre-LayerNorm).\n"
    "\n"
    "Composes a `TransformerEncoder` and `TransformerDecoder`. Both sub-modules\n"
    "are accessible and mutable from Python.",
    static_cast<int>(sizeof(Instance<PyTransformer>)),
    transformer_slots.slots,
};

}  // namespace orlix::py
