#include "autograd/ops/nn/attention.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "autograd/node_kit.hpp"
#include "ops/attention.hpp"

namespace orlix_autograd {

namespace {

using orlix::BackwardContext;

struct AttentionPayload {
  TensorData query, key, value, weights;
  double scale;
  // Heads side by side in the operands' columns ([B, L, H·D]); 1 for [B·H, L, D] operands.
  std::uint64_t heads = 1;

  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    bool fresh = true;
    for (std::size_t i = 0; i < 3; ++i)
      if (ctx.wants(i) && ctx.slot(i)->holds_buffer()) fresh = false;
    std::optional<TensorData> dq, dk, dv;
    if (fresh) {
      // Slots without a buffer take the gradients as their values and add them to their implied zeros then
      // (a -0.0 becomes +0.0 there), so the kernels write them once instead of adding into zero tensors.
      auto g = orlix_ops::sdp_attention_heads_gradients(grad, query, key, value, weights, heads, scale, ctx.wants(0),
                                                        ctx.wants(1), ctx.wants(2));
      dq = std::move(g.dq);
      dk = std::move(g.dk);
      dv = std::move(g.dv);
    } else {
      if (ctx.wants(0)) dq = TensorData::zeros(query.shape());
      if (ctx.wants(1)) dk = TensorData::zeros(key.shape());
      if (ctx.wants(2)) dv = TensorData::zeros(value.shape());
      if (!dq && !dk && !dv) return;
      orlix_ops::sdp_attention_heads_backward(grad, query, key, value, weights, heads, scale, dq ? &*dq : nullptr,
                                              dk ? &*dk : nullptr, dv ? &*dv : nullptr);
    }
    // The kernels' sums run from 0.0, so they are never -0.0 nor a signalling NaN: dv (the sums themselves) and,
    // for a scale without its sign bit, dq and dk (the sums times the scale) change no bit when added into the
    // slots' zeros, and the slots take them without scanning them.
    const bool scaled_from_zeros = !std::signbit(scale);
    const auto add = [&](std::size_t i, std::optional<TensorData>& d, bool from_zeros) {
      if (!d) return;
      if (fresh && from_zeros) return orlix::accumulate_formed(ctx.slot(i), std::move(*d));
      ctx.add(i, std::move(*d));
    };
    add(0, dq, scaled_from_zeros);
    add(1, dk, scaled_from_zeros);
    add(2, dv, true);
  }
};

Var record(const Var& q, const Var& k, const Var& v, const Var* mask, double scale, TensorData out,
           TensorData weights, std::uint64_t heads = 1) {
  auto make = [&](const TensorData&) {
    return AttentionPayload{q.data, k.data, v.data, std::move(weights), scale, heads};
  };
  return mask != nullptr
             ? orlix::record_node<AttentionPayload>("sdp_attention", std::move(out), {&q, &k, &v, mask}, make)
             : orlix::record_node<AttentionPayload>("sdp_attention", std::move(out), {&q, &k, &v}, make);
}

std::pair<Var, TensorData> attention(const Var& q, const Var& k, const Var& v, const Var* mask, double scale,
                                     bool causal) {
  auto [out, weights] =
      orlix_ops::sdp_attention(q.data, k.data, v.data, mask != nullptr ? &mask->data : nullptr, causal, scale);
  TensorData kept = weights;
  return {record(q, k, v, mask, scale, std::move(out), std::move(kept)), std::move(weights)};
}

}  // namespace

std::pair<Var, TensorData> sdp_attention(const Var& query, const Var& key, const Var& value, const Var* mask,
                                         double scale) {
  return attention(query, key, value, mask, scale, false);
}

std::pair<Var, TensorData> sdp_attention_causal(const Var& query, const Var& key, const Var& value, const Var* mask,
                                                double scale) {
  return attention(query, key, value, mask, scale, true);
}

Var sdp_attention_output(const Var& query, const Var& key, const Var& value, const Var* mask, double scale,
                         bool causal) {
  const TensorData* m = mask != nullptr ? &mask->data : nullptr;
  const bool records = mask != nullptr ? orlix::should_record({&query, &key, &value, mask})
                                       : orlix::should_record({&query, &key, &value});
  if (!records) return Var(orlix_ops::sdp_attention_output(query.data, key.data, value.data, m, causal, scale));
  auto [out, weights] = orlix_ops::sdp_attention(query.data, key.data, value.data, m, causal, scale);
  return record(query, key, value, mask, scale, std::move(out), std::move(weights));
}

Var sdp_attention_heads(const Var& query, const Var& key, const Var& value, std::uint64_t heads, const Var* mask,
                        double scale, bool causal) {
  const TensorData* m = mask != nullptr ? &mask->data : nullptr;
  const bool records = mask != nullptr ? orlix::should_record({&query, &key, &value, mask})
                                       : orlix::should_record({&query, &key, &value});
  if (!records)
    return Var(orlix_ops::sdp_attention_output_heads(query.data, key.data, value.data, heads, m, causal, scale));
  auto [out, weights] = orlix_ops::sdp_attention_heads(query.data, key.data, value.data, heads, m, causal, scale);
  return record(query, key, value, mask, scale, std::move(out), std::move(weights), heads);
}

}  // namespace orlix_autograd
