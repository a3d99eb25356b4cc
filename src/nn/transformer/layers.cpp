#include "nn/transformer/layers.hpp"

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "nn/checks.hpp"
#include "nn/feed_forward.hpp"
#include "nn/linear.hpp"

namespace orlix_nn {

using orlix::Var;

// The members are made in declaration order (a braced list is evaluated left to right); the dropout test runs
// between the self-attention and the second norm.
EncoderLayer encoder_layer_new(std::uint64_t num_heads, std::uint64_t d_model, std::uint64_t d_ff, double dropout_p) {
  return EncoderLayer{
      LayerNorm::make(d_model, kTransformerNormEps),
      mha_new(num_heads, d_model, true),
      (check_dropout_probability(dropout_p), LayerNorm::make(d_model, kTransformerNormEps)),
      Linear::make(d_model, d_ff, true),
      Linear::make(d_ff, d_model, true),
      dropout_p,
  };
}

DecoderLayer decoder_layer_new(std::uint64_t num_heads, std::uint64_t d_model, std::uint64_t d_ff, double dropout_p) {
  return DecoderLayer{
      LayerNorm::make(d_model, kTransformerNormEps),
      mha_new(num_heads, d_model, true),
      (check_dropout_probability(dropout_p), LayerNorm::make(d_model, kTransformerNormEps)),
      mha_new(num_heads, d_model, true),
      LayerNorm::make(d_model, kTransformerNormEps),
      Linear::make(d_model, d_ff, true),
      Linear::make(d_ff, d_model, true),
      dropout_p,
  };
}

namespace {

NormWeights norm_weights(const LayerNorm& n) { return NormWeights{&n.weight, &n.bias}; }

Var norm(const Var& x, const NormWeights& n) { return layer_norm_3d(x, *n.weight, *n.bias); }

// stream + drop(branch). The branch is handed over: once the dropout step has its value (a clone of it when p is
// 0), the branch's own handle goes, so a sum that no graph keeps can be written over the dropped branch.
Var residual(const Var& stream, Var branch, double p) {
  Var dropped = block_dropout(branch, p);
  branch = Var();
  return add_into_fresh(std::move(dropped), stream, false);
}

// The feed-forward sub-layer with its residual: stream + drop(linear2(drop(gelu(linear1(norm(stream)))))).
Var feed_forward_block(const Var& stream, const NormWeights& n, const Linear& linear1, const Linear& linear2,
                       double p) {
  return residual(stream, feed_forward(linear1, linear2, p, norm(stream, n)), p);
}

}  // namespace

EncoderLayerWeights weights_of(const EncoderLayer& l) {
  return EncoderLayerWeights{norm_weights(l.norm1), MhaWeights::of(l.self_attn), norm_weights(l.norm2), &l.linear1,
                             &l.linear2, l.dropout_p};
}

DecoderLayerWeights weights_of(const DecoderLayer& l) {
  return DecoderLayerWeights{norm_weights(l.norm1), MhaWeights::of(l.self_attn),  norm_weights(l.norm2),
                             MhaWeights::of(l.cross_attn), norm_weights(l.norm3), &l.linear1,
                             &l.linear2, l.dropout_p};
}

Var layer_norm_3d(const Var& x, const Var& weight, const Var& bias) {
  const orlix::ShapeVec shape = x.data.shape();
  const std::uint64_t b = extent(shape, 0), s = extent(shape, 1), d = extent(shape, 2);
  const LayerNorm ln = LayerNorm::from_parameters(weight, bias, kTransformerNormEps);
  const Var rows = orlix_autograd::reshape_pair(x, b * s, d);
  return orlix_autograd::reshape_arr3(ln.forward(rows), {b, s, d});
}

Var encoder_layer_forward(std::uint64_t num_heads, const EncoderLayerWeights& w, const Var& src) {
  const Var y1 = norm(src, w.norm1);
  Var attended = mha_forward(num_heads, y1, y1, y1, w.self_attn, nullptr);
  check_dropout_probability(w.dropout_p);
  const Var x1 = residual(src, std::move(attended), w.dropout_p);
  return feed_forward_block(x1, w.norm2, *w.linear1, *w.linear2, w.dropout_p);
}

Var decoder_layer_forward(std::uint64_t num_heads, const DecoderLayerWeights& w, const Var& tgt, const Var& memory) {
  const Var y1 = norm(tgt, w.norm1);
  Var attended = mha_self_attention_causal(num_heads, y1, w.self_attn);
  check_dropout_probability(w.dropout_p);
  const Var x1 = residual(tgt, std::move(attended), w.dropout_p);
  const Var x2 = residual(x1, mha_forward(num_heads, norm(x1, w.norm2), memory, memory, w.cross_attn, nullptr),
                          w.dropout_p);
  return feed_forward_block(x2, w.norm3, *w.linear1, *w.linear2, w.dropout_p);
}

}  // namespace orlix_nn
