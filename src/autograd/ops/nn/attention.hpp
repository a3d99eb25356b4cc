// Differentiable scaled dot-product attention on [B, L, D] values and its node "sdp_attention".
//
// The backend checks every shape before reading (key and value against the query, the mask's key extent and a
// batch extent that divides B) and reads non-dense operands through dense copies. The node saves the three
// values and the weights (the removed keys hold weight 0.0, so neither the mask nor the causal flag is kept);
// its inputs are query, key, value and, when given, the mask, which never receives a gradient.
#pragma once

#include <cmath>
#include <utility>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// The scale used when the caller gives none: 1/√d for the query's last extent d. A query without features has
// only zero scores, which 1/√0 would turn into 0 · inf = NaN, so d = 0 (and a query without axes) takes the scale
// 1 (any finite scale gives the same weights).
inline double default_attention_scale(const TensorData& query) {
  const orlix::ShapeVec& shape = query.shape();
  const std::uint64_t last = shape.size() == 0 ? 1 : shape[shape.size() - 1];
  return 1.0 / std::sqrt(static_cast<double>(last == 0 ? 1 : last));
}

// (output [B, Lq, Dv], weights [B, Lq, Lk]); the weights carry no graph. A node is recorded when any of query,
// key, value and mask requires gradients.
std::pair<Var, TensorData> sdp_attention(const Var& query, const Var& key, const Var& value, const Var* mask,
                                         double scale);
// The same with key j removed for query i whenever j > i.
std::pair<Var, TensorData> sdp_attention_causal(const Var& query, const Var& key, const Var& value, const Var* mask,
                                                double scale);
// The output alone (causal or not), for callers that do not read the weights: they are made only when a node
// is recorded (the node keeps them for its backward), so a call without recording makes no [B, Lq, Lk] tensor.
Var sdp_attention_output(const Var& query, const Var& key, const Var& value, const Var* mask, double scale,
                         bool causal);

// Multi-head attention on the projections as they lie: query [B, Lq, H·D], key [B, Lk, H·D] and value
// [B, Lk, H·Dv] with head h in columns h·D .. h·D + D of every row, the output [B, Lq, H·Dv] likewise. Values,
// gradients and their bits are those of `sdp_attention_output` on the head-major [B·H, L, D] copies (item b·H + h
// is head h of sequence b) with the output merged back, which the head split's reshapes, permutes and copies
// would give; only the copies and their nodes are not made. The node is "sdp_attention"; it keeps the three
// operands and the weights [B·H, Lq, Lk].
Var sdp_attention_heads(const Var& query, const Var& key, const Var& value, std::uint64_t heads, const Var* mask,
                        double scale, bool causal);

}  // namespace orlix_autograd
