// Fused passes of the normalisations: the same IEEE steps, in the same order, as the whole-tensor compositions
// that define them, with fewer passes over memory.
//
// A normalisation is defined as a chain of whole-tensor backend steps (axis means, broadcast subtract and
// multiply, in-place add, square root, division of a ones tensor ...). Each step rounds every element once; the
// passes below perform exactly those roundings per element, and form every sum the way the backend's axis
// reduction forms it:
//   - a reduction along a contiguous lane (the rows of a dense [R, W] matrix) is one `zuna::sum_slice` call,
//     whose lane tree belongs to the process's instruction set, like the backend's;
//   - a reduction along a strided lane (a channel of a channels-last [M, C] matrix with C >= 2, a column of a
//     dense [R, D] matrix with D >= 2) is the sequential fold r = x0, r = r + x1, ... in lane order.
// So every result is the bits of its composition on every instruction set and every worker count. Callers use
// them only where their preconditions hold (dense operands, the shapes the composition accepts) and run the
// composition itself otherwise, so failures and edge cases keep the composition's behaviour.
//
// Lines are spread over the task runtime; a channel's or a column's fold stays on one thread.
#pragma once

#include <cstdint>
#include <span>

#include "ops/grad_store.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_ops {

// Whether callers take the fused passes where they apply (true unless a test switched them off to compare them
// with the steps they stand for).
bool fused_norm_passes_enabled() noexcept;
void set_fused_norm_passes(bool enabled) noexcept;


// ---- rows: layer normalisation of a dense [R, W] matrix (R, W >= 1) --------------------------------------------
// x_hat = (x − mean) · inv_std is formed again wherever it is needed (the same steps, the same bits), so the
// passes keep nothing of size R · W besides the input and the output.

struct RowNormPasses {
  orlix::TensorData y;        // [R, W]  x_hat · weight + bias
  orlix::TensorData mean;     // [R, 1]
  orlix::TensorData inv_std;  // [R, 1]  1 / sqrt(var + eps)
};

// mean = sum_slice(row) / W; c = x − mean; var = sum_slice(c · c) / W; inv_std = 1 / sqrt(var + eps);
// x_hat = c · inv_std; y = x_hat · weight[j] + bias[j] (weight and bias hold W values).
RowNormPasses layer_norm_rows(std::span<const double> x, std::uint64_t rows, std::uint64_t width, double eps,
                              std::span<const double> weight, std::span<const double> bias);

// The same statistics over rows that each hold `positions` values of consecutive channels (instance and group
// normalisation: row r belongs to group r mod `groups`, holding its width / positions channels), normalised
// under a unit weight and a zero bias and then scaled and shifted per channel:
// y = ((x_hat · 1 + 0) · weight[ch]) + bias[ch], where weight and bias hold one value per channel.
orlix::TensorData group_affine_rows(std::span<const double> x, std::uint64_t rows, std::uint64_t width, double eps,
                                    std::uint64_t groups, std::uint64_t positions, std::span<const double> weight,
                                    std::span<const double> bias);

// The same rows when the chain is recorded: out [R, W] and the row statistics mean, inv_std [R, 1].
struct GroupRowPasses {
  orlix::TensorData mean, inv_std, out;
};
GroupRowPasses group_affine_rows_recorded(std::span<const double> x, std::uint64_t rows, std::uint64_t width,
                                          double eps, std::uint64_t groups, std::uint64_t positions,
                                          std::span<const double> weight, std::span<const double> bias);

// The unit-affine rows of those passes again, y = ((x − mean[r]) · inv_std[r]) · 1 + 0 [R, W], from the input and
// the statistics they returned: the same steps, so the same bits.
orlix::TensorData group_unit_rows(std::span<const double> x, std::span<const double> mean,
                                  std::span<const double> inv_std, std::uint64_t rows, std::uint64_t width);

// The input gradient of a layer normalisation over rows, upstream g and input x [R, D] dense, x_hat formed from
// mean and inv_std: s = g · weight[j]; a = sum_slice(s); q = sum_slice(s · x_hat);
// dx = ((s · d − (x_hat · q + a)) · inv_std) / d, d = `count`; stored into `target` (R · D values) as `how` says.
void layer_norm_rows_input_grad(std::span<const double> g, std::span<const double> x, std::span<const double> mean,
                                std::span<const double> inv_std, std::span<const double> weight, std::uint64_t rows,
                                std::uint64_t width, double count, std::span<double> target, GradStore how);

// The parameter gradients of a layer normalisation over rows (D >= 2, R >= 1): the column sums of g · x_hat
// (weight) and of g (bias), each the sequential fold over the rows; only those asked for are formed. [D] each.
struct RowParamGrads {
  orlix::TensorData weight, bias;
};
RowParamGrads layer_norm_param_grads(std::span<const double> g, std::span<const double> x,
                                     std::span<const double> mean, std::span<const double> inv_std,
                                     std::uint64_t rows, std::uint64_t width, bool weight, bool bias);

// ---- channels: batch normalisation of a dense [N, C, S] value (C >= 2, N · S >= 1) ----------------------------
// The channels-last matrix X [M, C] (M = N · S, row n · S + i holding x[n, :, i]) is never formed: every pass
// reads the channel-first input directly, folding each channel over (n, i) in row order of X. The centred values
// X − mean are formed again wherever they are needed (the same subtraction, the same bits), so nothing of size M
// is kept besides the input itself.

struct BatchNormTrainPasses {
  orlix::TensorData output;   // [N, C, S]  x_hat · weight + bias, channel-first
  orlix::TensorData mean;     // [1, C]
  orlix::TensorData var;      // [1, C]  biased, / M
  orlix::TensorData inv_std;  // [1, C]  1 / sqrt(var + eps)
};

// mean = fold(X) / M; centred = X − mean; var = fold(centred · centred) / M; inv_std = 1 / sqrt(var + eps);
// x_hat = centred · inv_std; output = x_hat · weight[c] + bias[c], in channel-first order.
BatchNormTrainPasses batch_norm_train(std::span<const double> x, std::uint64_t n, std::uint64_t c, std::uint64_t s,
                                      double eps, std::span<const double> weight, std::span<const double> bias);

// Evaluation: output = ((x − mean[c]) · inv_std[c]) · weight[c] + bias[c], channel-first, with inv_std given.
orlix::TensorData batch_norm_eval(std::span<const double> x, std::uint64_t n, std::uint64_t c, std::uint64_t s,
                                  std::span<const double> mean, std::span<const double> inv_std,
                                  std::span<const double> weight, std::span<const double> bias);

// The four channel sums of the batch-norm backward over upstream g and the forward's input x (both [N, C, S],
// channel-first, dense): Σ g, Σ g · x_hat, Σ gh and Σ gh · centred, with centred = x − mean[c],
// x_hat = centred · inv_std[c] and gh = g · weight[c], each the sequential fold over the rows of the channels-last
// matrix. Each a [C] tensor.
struct BatchNormGradSums {
  orlix::TensorData g, g_x_hat, gh, gh_centred;
};
BatchNormGradSums batch_norm_grad_sums(std::span<const double> g, std::span<const double> x,
                                       std::span<const double> mean, std::span<const double> inv_std,
                                       std::span<const double> weight, std::uint64_t n, std::uint64_t c,
                                       std::uint64_t s);

// dx = ((g · weight[c]) · inv_std[c] + (x − mean[c]) · k2[c]) − k1[c], channel-first [N, C, S]: stored into
// `target` (N · C · S values) as `how` says.
void batch_norm_input_grad(std::span<const double> g, std::span<const double> x, std::span<const double> mean,
                           std::span<const double> weight, std::span<const double> inv_std,
                           std::span<const double> k1, std::span<const double> k2, std::uint64_t n, std::uint64_t c,
                           std::uint64_t s, std::span<double> target, GradStore how);

// ---- channels: a per-channel scale and shift of dense channel-first values [N, C, S] -----------------------------
// The steps of a multiply by weight[1, C, 1, ...] and an add of bias[1, C, 1, ...] broadcast over the value, and
// of their gradients summed back to the per-channel shape.

// scaled = x · weight[c] and out = scaled + bias[c], each value written once.
void channel_affine(std::span<const double> x, std::uint64_t n, std::uint64_t c, std::uint64_t s,
                    std::span<const double> weight, std::span<const double> bias, std::span<double> scaled,
                    std::span<double> out);

// The values of g stored into `target` (of as many values) as `how` says, in chunks over the task runtime.
void copy_into(std::span<const double> g, std::span<double> target, GradStore how);

// g · weight[c] stored into `target` (N · C · S values) as `how` says; with an empty weight, g itself.
void channel_scale_into(std::span<const double> g, std::span<const double> weight, std::uint64_t n, std::uint64_t c,
                        std::uint64_t s, std::span<double> target, GradStore how);

// The gradient of the per-channel operand of a broadcast over [N, C, spatial...] (S the product of `spatial`):
// the terms v = g, or v = g · x when x is given, summed back to one value per channel the way the backend sums a
// broadcast gradient: first over the batch axis when N > 1, then over each spatial axis of extent above 1 in order.
// Each of those sums is the sequential fold of its lane, or one `zuna::sum_slice` call where the lane is
// contiguous (the batch axis when C · S = 1; a spatial axis after which every extent is 1). Returns [C].
// In the same reading of g it can also: tell whether adding 0.0 would change the bits of some value of g (a -0.0
// or a signalling NaN) into `g_changed_by_zero`; store g · weight[c] into the target of `scale_into` (the
// multiply's gradient for its other operand); and, with x given, form the sums of g alone into `g_sums` [C].
struct ChannelScaleInto {
  std::span<const double> weight;  // C values
  std::span<double> target;        // N · C · S values
  GradStore how;
};
orlix::TensorData channel_sums(std::span<const double> g, std::span<const double> x, std::uint64_t n,
                               std::uint64_t c, std::span<const std::uint64_t> spatial,
                               bool* g_changed_by_zero = nullptr, const ChannelScaleInto* scale_into = nullptr,
                               orlix::TensorData* g_sums = nullptr);

// ---- the backward of a group normalisation's rows and affine in one reading --------------------------------------
// Upstream g and input x dense channel-first [N, C, S] (S the product of `spatial`, C · S > 1 or N = 1), `groups`
// rows per sample, row r = n · groups + k holding the channels of group k (C / groups of them, `width` values in
// all); mean and inv_std [N · groups] the forward's row statistics, y = ((x − mean[r]) · inv_std[r]) · 1.0 + 0.0 the
// unit-affine rows it formed; scale [C]; row_weight [width] the rows' weight. Forms exactly what these steps give:
//   shift_sums, scale_sums [C]: channel_sums of g and of g · y;
//   d1 = 0.0 + g · scale[c] (a slot's value of the multiply's gradient for y);
//   d2 = 0.0 + layer_norm_rows_input_grad of the rows of d1 over x with row_weight and `count` (the rows' input
//   gradient);
// and whether adding 0.0 changes a bit of some value of g.
struct GroupNormGrads {
  orlix::TensorData shift_sums, scale_sums, d1, d2;
  bool g_changed_by_zero = true;
};
GroupNormGrads group_norm_grads(std::span<const double> g, std::span<const double> x, std::span<const double> mean,
                                std::span<const double> inv_std, std::span<const double> scale,
                                std::span<const double> row_weight, std::uint64_t n, std::uint64_t c,
                                std::span<const std::uint64_t> spatial, std::uint64_t groups, double count);

}  // namespace orlix_ops
