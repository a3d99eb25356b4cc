// Layer normalisation: every row of a matrix [N, D] normalised over its D values, then scaled and shifted per
// feature. It is the shared core of the `LayerNorm` class, the functional `layer_norm`, the instance and group
// normalisations (rows of one sample and channel, or of one sample and group) and the transformer layers.
//
// The statistics are computed eagerly on plain values, in this order of whole-tensor steps (each one rounded):
//   mean    = row means of x                                    [N, 1]
//   centred = x − mean                                          [N, D]
//   var     = row means of centred · centred  (biased, / D)     [N, 1]
//   std     = sqrt(var + eps)
//   inv_std = 1 / std   (a ones column divided by std: a true division)
//   x_hat   = centred · inv_std
//   y       = x_hat · weight[1, D] + bias[1, D]  (multiplied first, added second)
// and handed to the one recorded "layernorm" node, whose backward reuses x_hat and inv_std.
//
// A row mean is the backend's axis mean: a sum over the row by the slice member of the process's instruction
// set, divided by D.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "autograd/var.hpp"
#include "nn/normalization/local_cell.hpp"

namespace orlix_nn {

// True when the fused passes can read `t` as `count` consecutive values (what a view of it of any shape with
// that element count would address).
inline bool dense_values(const orlix::TensorData& t, std::uint64_t count) {
  return t.numel() == count && t.layout.is_dense_row_major();
}

// A column of ones [rows, 1] kept for the next call with the same row count.
using OnesColumnCache = LocalCell<std::optional<std::pair<std::uint64_t, orlix::TensorData>>>;

// The cached column for `rows` (shared with the cache), built and stored when the cache holds another count or
// none. The cache is taken exclusively for the moment of the lookup.
orlix::TensorData ones_column(const OnesColumnCache& cache, std::uint64_t rows);

struct NormalizedRows {
  orlix::TensorData x_hat;    // [N, D]
  orlix::TensorData inv_std;  // [N, 1]
};

// The statistics steps above, up to x_hat, of a matrix x [N, D]; `ones` is a ones column [N, 1] (it may be
// shared: the division writes to a private copy).
NormalizedRows normalize_rows(const orlix::TensorData& x, const orlix::TensorData& eps_scalar,
                              const orlix::TensorData& ones);

// y = x_hat · row(weight) + row(bias), the rows being the parameters' values viewed as [1, D] (the failure
// "orlix-zuna reshape validation failed: ..." for parameters that are not dense or do not hold D values).
orlix::TensorData affine_rows(const orlix::TensorData& x_hat, const orlix::TensorData& weight,
                              const orlix::TensorData& bias);

struct AffineRows {
  orlix::TensorData y;        // [N, D]
  orlix::TensorData x_hat;    // [N, D], or empty with mean given
  orlix::TensorData mean;     // [N, 1], given by the fused passes in place of x_hat
  orlix::TensorData inv_std;  // [N, 1]
};

// The whole forward value of a layer normalisation of x [N, D]: `normalize_rows` with the cached ones column,
// then `affine_rows`. A dense x (rows of stride 1, N and D at least 1) with dense parameters of D values takes
// the fused row passes, which give the same bits and the row means instead of x_hat (the "layernorm" node forms
// x_hat from them); anything else takes the steps themselves and fails as they do.
AffineRows layer_norm_values(const orlix::TensorData& x, const orlix::TensorData& eps_scalar,
                             const OnesColumnCache& ones_cache, const orlix::TensorData& weight,
                             const orlix::TensorData& bias);

// The layer-normalisation value: parameters, eps as a one-element tensor, D as a one-element tensor (for the
// node), and the ones column of the last call.
struct LayerNorm {
  orlix::Var weight;  // [D]
  orlix::Var bias;    // [D]
  orlix::TensorData eps_scalar;
  orlix::TensorData size_scalar;  // D as a float, D the weight's first extent
  double eps = 0.0;
  OnesColumnCache ones_cache;

  // Fresh parameters: weight ones [d], bias zeros [d], each with a zero-filled grad slot.
  static LayerNorm make(std::uint64_t d, double eps);
  // Around existing parameters (moved in); d is the weight's first extent (the index failure for a weight of
  // rank 0).
  static LayerNorm from_parameters(orlix::Var weight, orlix::Var bias, double eps);

  // x [N, D] -> [N, D], recording one "layernorm" node. Failures: the equality check "LayerNorm::forward expects
  // 2D input [N, D]; for rank-N (N≥3) inputs call forward_nd" (left the rank, right 2); parameters that cannot be
  // viewed as [1, D]: "orlix-zuna reshape validation failed: ...".
  orlix::Var forward(const orlix::Var& x) const;

  // Any rank of 2 or more: the leading axes folded into one row axis and restored afterwards, both reshapes
  // recorded. Rank below 2: "LayerNorm::forward_nd requires rank ≥ 2, got rank <r>".
  orlix::Var forward_nd(const orlix::Var& x) const;
};

}  // namespace orlix_nn
