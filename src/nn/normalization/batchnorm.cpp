#include "nn/normalization/batchnorm.hpp"

#include <array>

#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/detail/views.hpp"
#include "autograd/ops/nn/normalization.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "nn/checks.hpp"
#include "nn/normalization/layernorm.hpp"
#include "ops/norm_kernels.hpp"

namespace orlix_nn {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
namespace steps = orlix_autograd::steps;

namespace {

// Axis orders into channels-last order and back, per spatial rank.
template <int S>
struct Orders;
template <>
struct Orders<1> {
  static constexpr std::array<std::uint64_t, 3> in{0, 2, 1}, back{0, 2, 1};
};
template <>
struct Orders<2> {
  static constexpr std::array<std::uint64_t, 4> in{0, 2, 3, 1}, back{0, 3, 1, 2};
};
template <>
struct Orders<3> {
  static constexpr std::array<std::uint64_t, 5> in{0, 2, 3, 4, 1}, back{0, 4, 1, 2, 3};
};

// The input as the dense channels-last matrix X [M, C], with the shape it returns to.
struct ChannelsLast {
  TensorData x;            // [M, C]
  ShapeVec shape;          // [N, spatial..., C]
  std::uint64_t rows = 0;  // M
  std::uint64_t channels = 0;
};

template <int S>
ChannelsLast channels_last(const TensorData& input) {
  const ShapeVec& shape = input.shape();
  ChannelsLast cl;
  const std::uint64_t n = extent(shape, 0);
  cl.channels = extent(shape, 1);
  cl.shape.push_back(n);
  cl.rows = n;
  for (std::size_t a = 2; a < 2 + S; ++a) {
    const std::uint64_t e = extent(shape, a);
    cl.shape.push_back(e);
    cl.rows = size_product(cl.rows, e);
  }
  cl.shape.push_back(cl.channels);
  cl.x = orlix_autograd::detail::permuted_view(input, Orders<S>::in).contiguous().reshape(
      ShapeVec{cl.rows, cl.channels});
  return cl;
}

// y [M, C] back in the input's channel-first order, dense at offset 0.
template <int S>
TensorData channel_first(const TensorData& y, const ChannelsLast& cl) {
  return orlix_autograd::detail::permuted_view(y.reshape(cl.shape), Orders<S>::back).contiguous();
}

}  // namespace

BatchNormCore BatchNormCore::from_parameters(std::uint64_t num_features, Var weight, Var bias, double eps,
                                             double momentum, TensorData running_mean, TensorData running_var) {
  BatchNormCore core;
  core.eps_scalar = TensorData::scalar(eps);
  core.momentum_scalar = TensorData::scalar(momentum);
  core.one_minus_momentum_scalar = TensorData::scalar(1.0 - momentum);
  core.neg_half_scalar = TensorData::scalar(-0.5);
  core.two_scalar = TensorData::scalar(2.0);
  core.ones_row = TensorData::ones_2d(1, num_features);
  core.weight = std::move(weight);
  core.bias = std::move(bias);
  core.num_features = num_features;
  core.eps = eps;
  core.momentum = momentum;
  *core.running_mean.write("the running mean of BatchNormCore") = std::move(running_mean);
  *core.running_var.write("the running variance of BatchNormCore") = std::move(running_var);
  return core;
}

namespace {

// What a training forward produces before the running update and the node.
struct TrainValues {
  TensorData output;  // the input's shape, channel-first
  TensorData mean, var, inv_std;  // [1, C]
  TensorData x_hat, centred;      // [M, C] channels-last (left empty by the fused passes)
  std::uint64_t channels = 0;
};

}  // namespace

template <int S>
Var BatchNormCore::forward_spatial(const Var& input) const {
  const ShapeVec& shape = input.data.shape();
  for (std::size_t a = 0; a < 2 + S; ++a) extent(shape, a);
  const std::uint64_t n = shape[0], c = shape[1];
  std::uint64_t positions = 1;
  for (std::size_t a = 2; a < 2 + S; ++a) positions = size_product(positions, shape[a]);
  // The fused passes read the channel-first input where the steps would accept it and give the same bits: a
  // dense input of exactly this rank, at least two channels (one channel reduces a contiguous lane) and one row,
  // and per-channel tensors of C values.
  const bool fusable = orlix_ops::fused_norm_passes_enabled() && shape.size() == 2 + S && c >= 2 &&
                       size_product(n, positions) >= 1 && input.data.layout.is_dense_row_major() &&
                       dense_values(weight.data, c) && dense_values(bias.data, c);
  if (!training) {
    const auto mean_cell = running_mean.read("the running mean of BatchNormCore");
    const auto var_cell = running_var.read("the running variance of BatchNormCore");
    if (fusable && dense_values(*mean_cell, c) && dense_values(*var_cell, c)) {
      TensorData std_dev = *var_cell;
      orlix_ops::add_inplace(std_dev, eps_scalar);
      std_dev = steps::un(steps::UnaryOp::Sqrt, std_dev);
      TensorData inv_std = TensorData::ones_1d(c);
      orlix_ops::div_inplace(inv_std, std_dev);
      return Var(orlix_ops::batch_norm_eval(input.data.as_slice(), n, c, positions, mean_cell->as_slice(),
                                            inv_std.as_slice(), weight.data.as_slice(), bias.data.as_slice())
                     .reshape(shape));
    }
    const ChannelsLast cl = channels_last<S>(input.data);
    const ShapeVec row{1, cl.channels};
    const TensorData mean_row = mean_cell->reshape(row);
    TensorData std_dev = var_cell->reshape(row);
    orlix_ops::add_inplace(std_dev, eps_scalar);
    std_dev = steps::un(steps::UnaryOp::Sqrt, std_dev);
    TensorData inv_std = TensorData::ones_2d(1, cl.channels);
    orlix_ops::div_inplace(inv_std, std_dev);
    const TensorData x_hat = steps::mul(steps::sub(cl.x, mean_row), inv_std);
    return Var(channel_first<S>(affine_rows(x_hat, weight.data, bias.data), cl));
  }

  // The memo of the constants of this row count.
  TensorData count_scalar, bessel_scalar;
  {
    auto memo = batch_count_cache.write("the batch count cache of BatchNormCore");
    const std::uint64_t rows = size_product(n, positions);
    if (!*memo || (*memo)->rows != rows) {
      const double m = static_cast<double>(rows);
      memo->emplace(BatchCountCache{TensorData::scalar(m), rows,
                                    TensorData::scalar(rows < 2 ? 1.0 : m / static_cast<double>(rows - 1))});
    }
    count_scalar = (*memo)->count_scalar;
    bessel_scalar = (*memo)->bessel_scalar;
  }

  TrainValues v;
  if (fusable && ones_row.numel() == c) {
    // The node keeps the mean instead of the centred values and x_hat (it forms them again from its input).
    orlix_ops::BatchNormTrainPasses p =
        orlix_ops::batch_norm_train(input.data.as_slice(), n, c, positions, eps_scalar.as_slice()[0],
                                    weight.data.as_slice(), bias.data.as_slice());
    v = TrainValues{p.output.reshape(shape), std::move(p.mean), std::move(p.var), std::move(p.inv_std), TensorData(),
                    TensorData(), c};
  } else {
    const ChannelsLast cl = channels_last<S>(input.data);
    v.channels = cl.channels;
    v.mean = orlix_ops::mean_axis_keepdim(cl.x, 0);
    v.centred = steps::sub(cl.x, v.mean);
    v.var = orlix_ops::mean_axis_keepdim(steps::mul(v.centred, v.centred), 0);
    TensorData std_dev = v.var;
    orlix_ops::add_inplace(std_dev, eps_scalar);
    std_dev = steps::un(steps::UnaryOp::Sqrt, std_dev);
    v.inv_std = ones_row;
    orlix_ops::div_inplace(v.inv_std, std_dev);
    v.x_hat = steps::mul(v.centred, v.inv_std);
    v.output = channel_first<S>(affine_rows(v.x_hat, weight.data, bias.data), cl);
  }

  // Both cells are taken and both new values formed before either is stored: an update never stops half way,
  // and a cell held elsewhere fails the call instead of dropping the update.
  {
    auto mean_cell = running_mean.write("the running mean of BatchNormCore");
    auto var_cell = running_var.write("the running variance of BatchNormCore");
    const ShapeVec per_channel{v.channels};
    TensorData new_mean = *mean_cell;
    orlix_ops::mul_inplace(new_mean, one_minus_momentum_scalar);
    orlix_ops::add_inplace(new_mean, steps::mul(v.mean.reshape(per_channel), momentum_scalar));
    TensorData new_var = *var_cell;
    orlix_ops::mul_inplace(new_var, one_minus_momentum_scalar);
    orlix_ops::add_inplace(new_var,
                           steps::mul(steps::mul(v.var.reshape(per_channel), bessel_scalar), momentum_scalar));
    *mean_cell = std::move(new_mean);
    *var_cell = std::move(new_var);
  }

  if (!orlix::should_record({&input, &weight, &bias})) return Var(std::move(v.output));
  TensorData kept_mean = v.centred.rank() == 0 ? std::move(v.mean) : TensorData();
  orlix_autograd::BatchNormSaved saved{weight.data.reshape(ShapeVec{1, v.channels}),
                                       std::move(v.x_hat),
                                       std::move(v.centred),
                                       std::move(v.inv_std),
                                       neg_half_scalar,
                                       std::move(count_scalar),
                                       two_scalar,
                                       std::move(kept_mean)};
  return orlix_autograd::record_batchnorm<S>(input, weight, bias, std::move(v.output), std::move(saved));
}

template Var BatchNormCore::forward_spatial<1>(const Var&) const;
template Var BatchNormCore::forward_spatial<2>(const Var&) const;
template Var BatchNormCore::forward_spatial<3>(const Var&) const;

Var BatchNormCore::forward_ncl(const Var& x) const { return forward_spatial<1>(x); }
Var BatchNormCore::forward_2d(const Var& x) const { return forward_spatial<2>(x); }
Var BatchNormCore::forward_3d(const Var& x) const { return forward_spatial<3>(x); }

Var BatchNormCore::forward_1d(const Var& x) const {
  const ShapeVec& shape = x.data.shape();
  if (shape.size() != 2) return forward_ncl(x);
  const std::uint64_t n = shape[0], c = shape[1];
  const Var y = forward_ncl(orlix_autograd::reshape_vec(x, {n, c, 1}));
  return orlix_autograd::reshape_vec(y, {n, c});
}

}  // namespace orlix_nn
