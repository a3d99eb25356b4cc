// The normalisation nodes: "layernorm" and "rmsnorm" over rows of a value [N, D], and "batchnorm1d/2d/3d" over
// the channels of [N, C, spatial...].
//
// None of the recorders computes a normalisation: the builder (a layer or a functional form) computes the output
// and the intermediate values with the backend and hands them over; the recorder keeps what the backward needs.
// Every backward is a composition of whole-tensor backend passes whose order the formulas below fix.
//
//   layernorm  dx = inv_std · (D·(g·w) − Σ(g·w) − x_hat · Σ(g·w·x_hat)) / D (row sums); dw = Σ_rows g·x_hat;
//              db = Σ_rows g. Slots written: weight, bias, input.
//   rmsnorm    dx = (g·w − x_hat · mean(g·w·x_hat)) / rms (row means); dw = Σ_rows g·x_hat. Slots: weight, input.
//   batchnorm  on the channels-last matrix G [M, C]: db = Σ G; dw = Σ G·x_hat;
//              dx = inv_std·gh − inv_std·Σgh / M + x_centered·(−0.5·inv_std³)·Σ(gh·x_centered)·2 / M, gh = G·w.
//              Slots: bias, weight, input.
//   mul, add   the per-channel affine of instance and group normalisation (channel_affine below): the nodes of
//              the arithmetic operators, with their gradients (the scale's and the shift's summed back to
//              [1, C, 1, ...] as a broadcast operand's are).
#pragma once

#include "autograd/ops/graph_names.hpp"
#include "ops/norm_kernels.hpp"

namespace orlix_autograd {

// The builder's values for a layer norm over [N, D] with weight and bias [D]: x_hat = (x − mean) · inv_std,
// inv_std [N, 1] = 1 / sqrt(biased variance + eps), feature_count [1] = D, output = x_hat · w + b. Records when
// any of input, weight and bias requires gradients. The node views the weight as [1, D] (a non-dense weight
// through a dense copy). A builder may leave x_hat empty (a default value, rank 0) and give the row means
// mean [N, 1] instead: x_hat is then formed from the node's input where the backward needs it (the same
// subtraction and product, so the same values).
Var layernorm(const Var& input, const Var& weight, const Var& bias, TensorData output, TensorData x_hat,
              TensorData inv_std, TensorData feature_count, TensorData mean = {});

// RMS norm over [N, D]: rms [N, 1] = sqrt(mean(x²) + eps), x_hat = x / rms, output = x_hat · w.
Var rmsnorm(const Var& input, const Var& weight, TensorData output, TensorData x_hat, TensorData rms);

// What a batch-norm builder computed in training mode, on the input moved to channels-last order and viewed as
// [M, C] (M = N times the spatial extents): weight_row = the weight viewed as [1, C]; x_centered = X − batch
// mean; inv_std [1, C] = 1 / sqrt(biased batch variance + eps); x_hat = x_centered · inv_std; and the shape-[1]
// constants −0.5, M and 2.0 (a layer may share them between its nodes).
//
// A builder may leave x_hat and x_centered empty (default values, rank 0) and give the batch mean [1, C]
// instead: x_centered is then the node's input in channels-last order minus mean and x_hat is
// x_centered · inv_std, formed where the backward needs them (the same subtraction and product, so the same
// values), and no [M, C] buffer is kept besides the input itself.
struct BatchNormSaved {
  TensorData weight_row;
  TensorData x_hat;
  TensorData x_centered;
  TensorData inv_std;
  TensorData neg_half;
  TensorData row_count;
  TensorData two;
  TensorData mean = {};
};

// Attaches a "batchnorm{S}d" node (S = 1: input [N, C, L]; 2: [N, C, H, W]; 3: [N, C, D, H, W]) to the output
// of a training-mode batch norm. Records when any of input, weight and bias requires gradients.
template <int S>
Var record_batchnorm(const Var& input, const Var& weight, const Var& bias, TensorData output, BatchNormSaved saved);

// x under `shape` (the same element count), recorded as the "reshape" node of the shape operation with its
// values, gradient and failures; a dense x's node adds a dense upstream gradient into a slot that holds a dense
// buffer in one pass over the task runtime, and passes it on as a view to a slot without one.
Var reshape_folded(const Var& x, orlix::ShapeVec shape);

// x [N, C, ...] times scale [1, C, 1, ...] plus shift [1, C, 1, ...], recorded as the differentiable multiply
// ("mul", x and scale) and add ("add", the product and shift) record it, with the same values, gradients and
// failures. Dense operands of those shapes (every extent at least 1) take one pass for both values and per-channel
// passes for the gradients; anything else goes through the operators themselves. A builder that formed the two
// values already (x · scale[c] and then + shift[c], dense of x's shape) may hand them over as `scaled` and `out`.
// A builder whose x and scale are used by nothing but this affine (values it made for it alone) says so with
// `own_operands`: the add may then form the multiply's gradients in its own reading of the upstream gradient.
struct ChannelAffineValues {
  TensorData scaled, out;
  bool own_operands = false;
};
Var channel_affine(const Var& x, const Var& scale, const Var& shift, ChannelAffineValues values = {});

// The recorded chain of a group or instance normalisation whose rows and affine were formed in one pass
// (`passes`): rows_in [R, W] (the input folded into rows of whole channels, `groups` rows per sample) normalised
// by the "layernorm" node under unit_weight and zero_bias (feature_count = W), its value under `shape` (the folding
// "reshape"), then channel_affine's "mul" and "add" with scale and shift [1, C, 1, ...]: the nodes, result and
// gradients of those recorders, whose backward passes may be taken in one reading of the upstream gradient. The
// intermediate values (the rows' output, the product) are not kept where no backward reads them: those Vars hold
// the result's buffer, and the multiply forms its value operand again from the rows when its backward needs it.
Var group_norm_chain(const Var& rows_in, const Var& unit_weight, const Var& zero_bias, const TensorData& feature_count,
                     const orlix::ShapeVec& shape, const Var& scale, const Var& shift, orlix_ops::GroupRowPasses passes,
                     std::uint64_t groups);

}  // namespace orlix_autograd
