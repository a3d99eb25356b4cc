// Scaled dot-product attention on the CPU, forward and backward.
//
// Operands: q [B, Lq, D], k [B, Lk, D], v [B, Lk, Dv] (B is batch x heads for multi-head use). For every query
// row, scores s_j = (q . k_j) * scale; keys j > i are excluded under the causal rule, and keys whose mask value is
// 0.0 (either sign) are excluded by the mask (NaN keeps the key). Excluded scores are -inf. The probabilities
// are exp(s_j - max) normalised by one reciprocal of their sum, and the output row is sum_j p_j * v_j.
//
// The mask is read through its own layout: rank 1 is one row of Lk values for every batch item; rank 2 or more
// is [F, Lk, ...] with F dividing B, batch item b using row b / (B / F) (consecutive groups of B / F items share
// a row, as the heads of one sequence do); only the first two axes are read.
//
// A fully excluded row has NaN probabilities and a NaN output row. Lk = 0 gives zero output rows.
//
// The backward adds dq += scale * dS k, dk += scale * dS^T q and dv += P^T G per batch item, with
// dS = P (dP - rowsum(P dP)) and dP = G v^T, into each target that is given.
//
// Shapes are checked (including the mask against Lk and B); the forward reads operands whose last axis has stride
// 1 in place through their layouts (others through dense copies), the backward reads dense copies of operands
// that are not dense row-major, and targets that are views are updated through their layouts, so views give the
// same results as dense copies. Rows are spread over the task runtime from 4,096 rows on; each row's arithmetic is
// fixed, so split and serial runs give the same bits.
#pragma once

#include <optional>
#include <utility>

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

using orlix::TensorData;

// (output [B, Lq, Dv], probabilities [B, Lq, Lk]), both new dense tensors.
std::pair<TensorData, TensorData> sdp_attention(const TensorData& q, const TensorData& k, const TensorData& v,
                                                const TensorData* mask, bool causal, double scale);

// The output alone, with the bits of `sdp_attention(...).first`; no [B, Lq, Lk] tensor is made.
TensorData sdp_attention_output(const TensorData& q, const TensorData& k, const TensorData& v, const TensorData* mask,
                                bool causal, double scale);

// The output of multi-head attention without its head copies: q [B, Lq, H·D], k [B, Lk, H·D] and v [B, Lk, H·Dv]
// (views too, e.g. column ranges of one fused projection) hold the H heads of each sequence side by side (head h
// in columns h·D .. h·D + D), and the result [B, Lq, H·Dv] holds head h's output rows in the same columns. The
// values, bits included, and the failures are those of `sdp_attention_output` over the [B·H, L, D] head-major
// copies (item b·H + h is head h of sequence b; the mask is read for those items). With H above 1, an operand
// that is not of rank 3 with a last extent divisible by H is a caller's fault (invariant failure); H = 1 is
// `sdp_attention_output` itself.
TensorData sdp_attention_output_heads(const TensorData& q, const TensorData& k, const TensorData& v,
                                      std::uint64_t heads, const TensorData* mask, bool causal, double scale);

// The output and the probabilities [B·H, Lq, Lk] of `sdp_attention_output_heads`'s attention: the bits of
// `sdp_attention` over the head-major copies, its output then merged back as `sdp_attention_output_heads` gives it.
std::pair<TensorData, TensorData> sdp_attention_heads(const TensorData& q, const TensorData& k, const TensorData& v,
                                                      std::uint64_t heads, const TensorData* mask, bool causal,
                                                      double scale);

// Adds the gradients into the targets that are given (shapes of q, k and v). `grad_output` is [B, Lq, Dv] and
// `probabilities` the forward's [B, Lq, Lk]. Nothing is computed when no target is given.
void sdp_attention_backward(const TensorData& grad_output, const TensorData& q, const TensorData& k,
                            const TensorData& v, const TensorData& probabilities, double scale, TensorData* dq,
                            TensorData* dk, TensorData* dv);

// The gradients that are wanted as new tensors, each element written once: the value that adding into a zero
// tensor gives, except that a zero may keep its negative sign (adding into zeros turns -0.0 into +0.0).
struct AttentionGrads {
  std::optional<TensorData> dq, dk, dv;
};
AttentionGrads sdp_attention_gradients(const TensorData& grad_output, const TensorData& q, const TensorData& k,
                                       const TensorData& v, const TensorData& probabilities, double scale,
                                       bool want_q, bool want_k, bool want_v);

// The backward of `sdp_attention_heads`: q, k and v as that call took them, `grad_output` [B, Lq, H·Dv] and
// `probabilities` [B·H, Lq, Lk]. Every gradient element, and each target's layout ([B, L, H·D] as its operand), is
// what the calls above give over the head-major copies with the gradients then merged back into the heads'
// columns; H = 1 is the calls above.
void sdp_attention_heads_backward(const TensorData& grad_output, const TensorData& q, const TensorData& k,
                                  const TensorData& v, const TensorData& probabilities, std::uint64_t heads,
                                  double scale, TensorData* dq, TensorData* dk, TensorData* dv);
AttentionGrads sdp_attention_heads_gradients(const TensorData& grad_output, const TensorData& q, const TensorData& k,
                                             const TensorData& v, const TensorData& probabilities, std::uint64_t heads,
                                             double scale, bool want_q, bool want_k, bool want_v);

}  // namespace orlix_ops
