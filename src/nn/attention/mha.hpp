// Multi-head attention from explicit weights, and the parameter set of one attention block.
//
// One implementation serves every supported head count: H is a run-time argument, admitted only when it is one
// of 1, 2, 4, 8, 16, 32 (`head_exponent`), and enters the computation as the head width hd = d_model / H, the
// split and merge shapes [B, L, H, hd] and the batch-head extent B·H of the attention. Callers validate their
// head count with their own messages first; reaching the core with another count is an invariant failure.
//
// Forward, for query [B, Lq, d], key [B, Lk, d], value [B, Lk, d] (d = d_model, read from w_q):
//   q, k, v = x·Wᵀ + b                                   (mha_project, each [B, L, d])
//   split:   [B, L, d] -> [B, L, H, hd] -> permute (0, 2, 1, 3) -> [B·H, L, hd]   (row b·H + h = head h of b)
//   a      = sdp_attention(q, k, v, mask, 1/√hd)         (causal for the decoder's self-attention)
//   merge:   [B·H, Lq, hd] -> [B, H, Lq, hd] -> permute (0, 2, 1, 3) -> [B, Lq, d]
//   out    = merged·W_oᵀ + b_o
// Every step is a differentiable operation, so gradients reach the inputs and every parameter with a grad slot.
// A mask goes to the attention unchanged: [B, Lk] rows serve the H batch-head rows of their sequence, [Lk]
// every row; an entry 0 removes that key.
//
// Checks, in this order: w_q two-dimensional and square ("MultiHeadAttention: w_q must be square [d_model,
// d_model], got shape Shape([4, 8])"), d_model a multiple of H ("MultiHeadAttention: d_model (12) must be
// divisible by H (8)"), query and key of rank 2 or more (the bounds report). Everything else is checked by the
// operations themselves (reshape of an input of the wrong size, matrix product with a weight of the wrong size).
#pragma once

#include <cstdint>
#include <optional>

#include "autograd/var.hpp"

namespace orlix_nn {

// The supported head counts are 2^e for e = 0 .. kMaxHeadExponent.
inline constexpr unsigned kMaxHeadExponent = 5;

// e for a supported head count 2^e, nothing for any other value (0 included).
constexpr std::optional<unsigned> head_exponent(std::uint64_t num_heads) noexcept {
  for (unsigned e = 0; e <= kMaxHeadExponent; ++e) {
    if (num_heads == (std::uint64_t{1} << e)) return e;
  }
  return std::nullopt;
}

// The owned parameters of one attention block; biases all present or all absent.
struct MhaParams {
  orlix::Var w_q, w_k, w_v, w_o;  // [d_model, d_model], rows = output features
  std::optional<orlix::Var> b_q, b_k, b_v, b_o;  // [d_model]
  std::uint64_t d_model = 0;
};

// The weights a forward reads (borrowed for the call); a null bias is not added.
struct MhaWeights {
  const orlix::Var* w_q = nullptr;
  const orlix::Var* w_k = nullptr;
  const orlix::Var* w_v = nullptr;
  const orlix::Var* w_o = nullptr;
  const orlix::Var* b_q = nullptr;
  const orlix::Var* b_k = nullptr;
  const orlix::Var* b_v = nullptr;
  const orlix::Var* b_o = nullptr;

  static MhaWeights of(const MhaParams& p);
};

// A [d, d] weight requiring gradients, filled with uniform values in [-√(6/d), +√(6/d)) from seed 42: every call
// with the same d gives the same values.
orlix::Var square_weight_param(std::uint64_t d);

// The parameters of a block of `num_heads` heads (a supported count): w_q, b_q, w_k, b_k, w_v, b_v, w_o, b_o in
// that order, each weight from `square_weight_param` (so all four start equal), each bias zeros. Fails with the
// divisibility message when d_model is not a multiple of num_heads.
MhaParams mha_new(std::uint64_t num_heads, std::uint64_t d_model, bool bias);

// x (any shape of n·count·d elements) -> [n, count, d] = reshape(x)·wᵀ (+ b).
orlix::Var mha_project(const orlix::Var& x, const orlix::Var& w, const orlix::Var* b, std::uint64_t n,
                       std::uint64_t count, std::uint64_t d);

// The forward above for `num_heads` heads (a supported count), non-causal.
orlix::Var mha_forward(std::uint64_t num_heads, const orlix::Var& query, const orlix::Var& key,
                       const orlix::Var& value, const MhaWeights& weights, const orlix::Var* mask);

// Self-attention of x with the causal rule (query position i sees keys 0 .. i) and no mask.
orlix::Var mha_self_attention_causal(std::uint64_t num_heads, const orlix::Var& x, const MhaWeights& weights);

}  // namespace orlix_nn
