// Rotary position embedding: every feature pair (i, i + h) of the token at position p, h = d_head / 2, is turned
// by the angle p·θ_i, θ_i = base^(−2i / d_head):
//   out[i]     = x[i]·cos(pθ_i) − x[i + h]·sin(pθ_i)
//   out[i + h] = x[i + h]·cos(pθ_i) + x[i]·sin(pθ_i)
// The cosine and sine tables [max_len, d_head] are computed once (both halves of a row hold the same values) and
// only read afterwards. A forward takes the table rows of the sequence at hand and combines them with the input
// through differentiable operations:
//   result = x · cos_rows + rotate_half(x) · sin_rows,   rotate_half(x) = cat(−x2, x1) on the last axis,
// the rows broadcast over every axis of the input but the position axis 1 and the feature axis.
#pragma once

#include <cstdint>

#include "autograd/var.hpp"

namespace orlix_nn {

struct RotaryCore {
  orlix::TensorData cos_table;  // [max_len, d_head]
  orlix::TensorData sin_table;  // [max_len, d_head]
  std::uint64_t max_len = 0;
  std::uint64_t d_head = 0;

  // The tables; an odd d_head fails with "RotaryEmbedding: d_head must be even, got <d_head>", and a table whose
  // element count does not fit 64 bits fails with "capacity overflow" before anything is allocated.
  static RotaryCore make(std::uint64_t max_len, std::uint64_t d_head, double base);

  // x [batch, seq, ..., d_head] (rank 2 to 6, seq ≤ max_len) -> the rotated values, same shape. Failures:
  //   "RotaryEmbedding: input must have at least 2 dimensions"
  //   equality check "RotaryEmbedding: input last dimension must match d_head" (left x's last extent)
  //   "range end index <seq·d_head> out of range for slice of length <max_len·d_head>" (seq above max_len)
  //   "split: chunk_size must be > 0" (d_head 0) and the reshape's failure for a rank above 6.
  orlix::Var forward(const orlix::Var& x) const;
};

// cat(−x2, x1) along the last axis, x1 and x2 the halves of that axis.
orlix::Var rotate_half(const orlix::Var& x);

}  // namespace orlix_nn
