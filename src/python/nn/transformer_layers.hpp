// The payloads of the Python `TransformerEncoderLayer` and `TransformerDecoderLayer` classes, shared with the
// stacks that hold their layers as objects of these classes.
//
// A layer keeps no native copy of itself: its parameters live in its sub-module objects (`LayerNorm`,
// `MultiHeadAttention`, `FeedForward` with two `Linear`), which Python reads and changes, and every forward clones
// them anew (momentary shared borrows, in the order the computation lists them) before it releases the
// interpreter lock. The clones share storage and grad slots, so a reverse pass fills the sub-modules' gradients.
#pragma once

#include <cstdint>
#include <tuple>

#include "nn/transformer/layers.hpp"
#include "python/nn/attention.hpp"
#include "python/nn/composite.hpp"
#include "python/nn/feed_forward.hpp"
#include "python/nn/layernorm.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyTransformerEncoderLayer {
  static constexpr ClassDef& kClass = transformer_encoder_layer_class;
  static constexpr const char* kName = "TransformerEncoderLayer";
  Ref norm1;      // LayerNorm
  Ref self_attn;  // MultiHeadAttention
  Ref norm2;      // LayerNorm
  Ref ffn;        // FeedForward
  static constexpr std::tuple kReferences{
      &PyTransformerEncoderLayer::norm1, &PyTransformerEncoderLayer::self_attn, &PyTransformerEncoderLayer::norm2,
      &PyTransformerEncoderLayer::ffn};
  std::uint64_t d_model = 0;
  std::uint64_t d_ff = 0;
  std::uint64_t num_heads = 0;
  double dropout_p = 0.0;
  static constexpr std::tuple kSubLayers{SubLayer<&PyTransformerEncoderLayer::norm1, PyLayerNorm>{},
                                         SubLayer<&PyTransformerEncoderLayer::self_attn, PyMultiHeadAttention>{},
                                         SubLayer<&PyTransformerEncoderLayer::norm2, PyLayerNorm>{},
                                         SubLayer<&PyTransformerEncoderLayer::ffn, PyFeedForward>{}};

  // The native layer's parameters moved into new sub-module objects (no element copied).
  static Outcome<PyTransformerEncoderLayer> from_core(orlix_nn::EncoderLayer core, std::uint64_t num_heads,
                                                      std::uint64_t d_model, std::uint64_t d_ff);
  // One layer on `src` (read, not consumed): the parameters cloned with the lock held, the computation without it,
  // the result stripped of history inside no_grad.
  Outcome<orlix::Var> forward_var(const orlix::Var& src) const;
};

struct PyTransformerDecoderLayer {
  static constexpr ClassDef& kClass = transformer_decoder_layer_class;
  static constexpr const char* kName = "TransformerDecoderLayer";
  Ref norm1;       // LayerNorm
  Ref self_attn;   // MultiHeadAttention, applied causally
  Ref norm2;       // LayerNorm
  Ref cross_attn;  // MultiHeadAttention over the memory
  Ref norm3;       // LayerNorm
  Ref ffn;         // FeedForward
  static constexpr std::tuple kReferences{
      &PyTransformerDecoderLayer::norm1, &PyTransformerDecoderLayer::self_attn, &PyTransformerDecoderLayer::norm2,
      &PyTransformerDecoderLayer::cross_attn, &PyTransformerDecoderLayer::norm3, &PyTransformerDecoderLayer::ffn};
  std::uint64_t d_model = 0;
  std::uint64_t d_ff = 0;
  std::uint64_t num_heads = 0;
  double dropout_p = 0.0;
  static constexpr std::tuple kSubLayers{SubLayer<&PyTransformerDecoderLayer::norm1, PyLayerNorm>{},
                                         SubLayer<&PyTransformerDecoderLayer::self_attn, PyMultiHeadAttention>{},
                                         SubLayer<&PyTransformerDecoderLayer::norm2, PyLayerNorm>{},
                                         SubLayer<&PyTransformerDecoderLayer::cross_attn, PyMultiHeadAttention>{},
                                         SubLayer<&PyTransformerDecoderLayer::norm3, PyLayerNorm>{},
                                         SubLayer<&PyTransformerDecoderLayer::ffn, PyFeedForward>{}};

  static Outcome<PyTransformerDecoderLayer> from_core(orlix_nn::DecoderLayer core, std::uint64_t num_heads,
                                                      std::uint64_t d_model, std::uint64_t d_ff);
  Outcome<orlix::Var> forward_var(const orlix::Var& tgt, const orlix::Var& memory) const;
};

}  // namespace orlix::py
