// Batch normalisation over the channels of channel-first inputs with one to three spatial axes.
//
// Every forward moves its input to channels-last order and views it as the matrix X [M, C] (M = N times the
// spatial extents): one row per (sample, position), one column per channel. Per-channel statistics are then
// reductions over axis 0 and per-channel parameters broadcast rows [1, C]; the three spatial ranks differ only in
// their axis orders and node names, so one forward serves them all.
//
// Training mode, steps each one rounded:
//   mean = column means of X                         [1, C]
//   centred = X − mean;  var = column means of centred · centred   (biased, / M)
//   inv_std = ones_row / sqrt(var + eps);  x_hat = centred · inv_std
//   y = x_hat · weight[1, C] + bias[1, C], moved back to channel-first order
// then the running statistics, after the output exists:
//   running_mean ← running_mean · (1 − momentum) + mean · momentum
//   running_var  ← running_var · (1 − momentum) + (var · M / (M − 1)) · momentum    (factor 1 when M < 2)
// and one "batchnorm{1,2,3}d" node, recorded when the thread records and any of input, weight and bias requires
// gradients. Evaluation mode normalises with the running statistics, changes nothing and records nothing.
//
// The core is a per-call value built from clones of a layer's tensors: the in-place updates of its running
// statistics copy their shared buffers first, so the caller's tensors keep their values until the caller takes
// the new ones out of the core.
#pragma once

#include <cstdint>
#include <optional>

#include "autograd/var.hpp"
#include "nn/normalization/local_cell.hpp"

namespace orlix_nn {

// Constants that depend on the row count M only.
struct BatchCountCache {
  orlix::TensorData count_scalar;   // [1] holding M
  std::uint64_t rows = 0;           // M, the key
  orlix::TensorData bessel_scalar;  // [1] holding M / (M − 1), or 1.0 when M < 2
};

struct BatchNormCore {
  orlix::Var weight;  // [num_features]
  orlix::Var bias;    // [num_features]
  orlix::TensorData eps_scalar, momentum_scalar, one_minus_momentum_scalar, neg_half_scalar, two_scalar;
  orlix::TensorData ones_row;  // ones [1, num_features]
  std::uint64_t num_features = 0;
  double eps = 0.0;
  double momentum = 0.0;
  LocalCell<orlix::TensorData> running_mean;
  LocalCell<orlix::TensorData> running_var;
  LocalCell<std::optional<BatchCountCache>> batch_count_cache;
  bool training = true;

  // Takes the four tensors over (no shape is compared); `training` starts true.
  static BatchNormCore from_parameters(std::uint64_t num_features, orlix::Var weight, orlix::Var bias, double eps,
                                       double momentum, orlix::TensorData running_mean, orlix::TensorData running_var);

  // [N, C, L] ("batchnorm1d"), [N, C, H, W] ("batchnorm2d"), [N, C, D, H, W] ("batchnorm3d"). Failures:
  //   a rank below the member's: the index failure for the first missing axis
  //   a rank above it: "orlix-zuna permute validation failed: ..."
  //   C other than num_features: the in-place checks of the ones_row division (training) or
  //     "orlix-zuna reshape validation failed: ..." when a [num_features] tensor is viewed as [1, C]
  //   the running statistics already borrowed: "Already borrowed: ..." (training; no update is skipped silently)
  //     or "Already mutably borrowed: ..." (evaluation)
  // A failure before the update leaves the running statistics as they were; the update computes both new
  // values before it stores either.
  orlix::Var forward_ncl(const orlix::Var& x) const;
  orlix::Var forward_2d(const orlix::Var& x) const;
  orlix::Var forward_3d(const orlix::Var& x) const;
  // [N, C] (through [N, C, 1] and back, both reshapes recorded) or [N, C, L].
  orlix::Var forward_1d(const orlix::Var& x) const;

  // The member for S spatial axes (1, 2 or 3).
  template <int S>
  orlix::Var forward_spatial(const orlix::Var& x) const;
};

}  // namespace orlix_nn
