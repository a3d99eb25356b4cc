// The Pre-LayerNorm transformer layers: each sub-layer normalises its input first and adds its result to the
// un-normalised stream.
//
//   encoder:  x1  = src + drop(self_attention(LN1(src)))
//             out = x1 + drop(linear2(drop(gelu(linear1(LN2(x1))))))
//   decoder:  x1  = tgt + drop(causal_self_attention(LN1(tgt)))
//             x2  = x1 + drop(cross_attention(query LN2(x1), key = value = memory))
//             out = x2 + drop(linear2(drop(gelu(linear1(LN3(x2))))))
//
// Every normalisation is over the last axis with eps 1e-5 (`layer_norm_3d`), whatever eps the owner of its
// parameters keeps. Every dropout step has probability dropout_p, is active exactly when dropout_p > 0 and draws
// its mask from seed 42 (`block_dropout`), so steps of equal element count drop the same positions and repeated
// calls repeat their masks. The head count is a run-time argument of the supported set (mha.hpp).
//
// The owned layer values are what the constructors build (deterministic starts: norms ones/zeros, the attention
// weights seeded from 42 and all equal, feed-forward weights ones and biases zeros); the forwards run on weight
// views that the Python layer classes fill from their sub-modules at every call.
#pragma once

#include <cstdint>

#include "autograd/var.hpp"
#include "nn/attention/mha.hpp"
#include "nn/linear.hpp"
#include "nn/normalization/layernorm.hpp"

namespace orlix_nn {

inline constexpr double kTransformerNormEps = 1e-5;

struct EncoderLayer {
  LayerNorm norm1;
  MhaParams self_attn;  // with biases
  LayerNorm norm2;
  Linear linear1;       // d_model -> d_ff, with bias
  Linear linear2;       // d_ff -> d_model, with bias
  double dropout_p = 0.0;
};

struct DecoderLayer {
  LayerNorm norm1;
  MhaParams self_attn;   // causal, with biases
  LayerNorm norm2;
  MhaParams cross_attn;  // queries from the decoder, keys and values from the memory
  LayerNorm norm3;
  Linear linear1;
  Linear linear2;
  double dropout_p = 0.0;
};

// Built in this order, which fixes the failure reported first: norm1, self_attn (the divisibility failure of
// mha_new), the dropout test ("Dropout probability must be in [0.0, 1.0)"), norm2, [cross_attn, norm3,] linear1,
// linear2. d_model and d_ff of 0 give parameters without elements.
EncoderLayer encoder_layer_new(std::uint64_t num_heads, std::uint64_t d_model, std::uint64_t d_ff, double dropout_p);
DecoderLayer decoder_layer_new(std::uint64_t num_heads, std::uint64_t d_model, std::uint64_t d_ff, double dropout_p);

// The parameters a forward reads (borrowed for the call).
struct NormWeights {
  const orlix::Var* weight = nullptr;
  const orlix::Var* bias = nullptr;
};

struct EncoderLayerWeights {
  NormWeights norm1;
  MhaWeights self_attn;
  NormWeights norm2;
  const Linear* linear1 = nullptr;
  const Linear* linear2 = nullptr;
  double dropout_p = 0.0;
};

struct DecoderLayerWeights {
  NormWeights norm1;
  MhaWeights self_attn;
  NormWeights norm2;
  MhaWeights cross_attn;
  NormWeights norm3;
  const Linear* linear1 = nullptr;
  const Linear* linear2 = nullptr;
  double dropout_p = 0.0;
};

EncoderLayerWeights weights_of(const EncoderLayer& layer);
DecoderLayerWeights weights_of(const DecoderLayer& layer);

// x [B, S, D, ...] -> [B, S, D]: every row over D normalised with eps 1e-5, scaled by weight and shifted by bias;
// gradients reach x, weight and bias. A rank below 3 fails with the bounds report at the first missing axis; an
// element count other than B·S·D fails in the reshape.
orlix::Var layer_norm_3d(const orlix::Var& x, const orlix::Var& weight, const orlix::Var& bias);

// src [B, S, D] -> [B, S, D]. The dropout probability is tested after the self-attention.
orlix::Var encoder_layer_forward(std::uint64_t num_heads, const EncoderLayerWeights& w, const orlix::Var& src);

// tgt [B, T, D], memory [B, S, D] -> [B, T, D]. The dropout probability is tested after the self-attention.
orlix::Var decoder_layer_forward(std::uint64_t num_heads, const DecoderLayerWeights& w, const orlix::Var& tgt,
                                 const orlix::Var& memory);

}  // namespace orlix_nn
