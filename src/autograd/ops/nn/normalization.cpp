#include "autograd/ops/nn/normalization.hpp"

#include <array>
#include <string>

#include "autograd/node_kit.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/detail/views.hpp"
#include "base/failure.hpp"

namespace orlix_autograd {

namespace {

using namespace steps;
using orlix::BackwardContext;
using orlix::ShapeVec;
using orlix_ops::mean_axis_keepdim;
using orlix_ops::sum_axis_keepdim;

// The weight [D] as a row [1, D]: a view of its storage when it is dense, else of a dense copy.
TensorData weight_row_of(const TensorData& weight, std::uint64_t d) { return weight.contiguous().reshape(ShapeVec{1, d}); }

std::uint64_t first_extent(const TensorData& t) {
  if (t.rank() == 0) orlix::invariant_failure("index out of bounds: the len is 0 but the index is 0");
  return t.shape()[0];
}

struct LayerNormPayload {
  TensorData weight_row, x_hat, inv_std, feature_count;
  std::uint64_t features;

  void backward(const TensorData& g, const BackwardContext& ctx) const {
    TensorData s = mul(g, weight_row);
    if (ctx.wants(1)) ctx.add(1, sum_axis_keepdim(mul(g, x_hat), 0).reshape(ShapeVec{features}));
    if (ctx.wants(2)) ctx.add(2, sum_axis_keepdim(g, 0).reshape(ShapeVec{features}));
    if (!ctx.wants(0)) return;
    const TensorData a = sum_axis_keepdim(s, 1);
    const TensorData q = sum_axis_keepdim(mul(s, x_hat), 1);
    TensorData b = mul(x_hat, q);
    orlix_ops::add_inplace(b, a);
    orlix_ops::mul_inplace(s, feature_count);
    orlix_ops::sub_inplace(s, b);
    orlix_ops::mul_inplace(s, inv_std);
    orlix_ops::div_inplace(s, feature_count);
    ctx.add(0, s);
  }
};

struct RmsNormPayload {
  TensorData weight_row, x_hat, rms;
  std::uint64_t features;

  void backward(const TensorData& g, const BackwardContext& ctx) const {
    if (ctx.wants(1)) ctx.add(1, sum_axis_keepdim(mul(g, x_hat), 0).reshape(ShapeVec{features}));
    if (!ctx.wants(0)) return;
    TensorData q = mul(g, weight_row);
    const TensorData m = mean_axis_keepdim(mul(q, x_hat), 1);
    orlix_ops::sub_inplace(q, mul(x_hat, m));
    orlix_ops::div_inplace(q, rms);
    ctx.add(0, q);
  }
};

// Axis orders into the channels-last matrix and back out of it, per spatial rank.
template <int S>
struct BatchNormOrders;
template <>
struct BatchNormOrders<1> {
  static constexpr std::array<std::uint64_t, 3> in{0, 2, 1}, back{0, 2, 1};
};
template <>
struct BatchNormOrders<2> {
  static constexpr std::array<std::uint64_t, 4> in{0, 2, 3, 1}, back{0, 3, 1, 2};
};
template <>
struct BatchNormOrders<3> {
  static constexpr std::array<std::uint64_t, 5> in{0, 2, 3, 4, 1}, back{0, 4, 1, 2, 3};
};

template <int S>
struct BatchNormPayload {
  // The gradient matrix is formed (and checked) before the slots are looked at.
  static constexpr bool kRunsWithoutSlots = true;
  BatchNormSaved saved;
  std::uint64_t batch, channels;
  std::array<std::uint64_t, 3> spatial;
  std::uint64_t rows;

  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    const TensorData gm = detail::permuted_view(grad, BatchNormOrders<S>::in).contiguous().reshape(ShapeVec{rows, channels});
    if (ctx.wants(2)) ctx.add(2, sum_axis_keepdim(gm, 0).reshape(ShapeVec{channels}));
    if (ctx.wants(1)) ctx.add(1, sum_axis_keepdim(mul(gm, saved.x_hat), 0).reshape(ShapeVec{channels}));
    if (!ctx.wants(0)) return;
    const TensorData gh = mul(gm, saved.weight_row);
    const TensorData s1 = sum_axis_keepdim(gh, 0);
    const TensorData s2 = sum_axis_keepdim(mul(gh, saved.x_centered), 0);
    TensorData a = mul(saved.inv_std, saved.inv_std);
    orlix_ops::mul_inplace(a, saved.inv_std);
    orlix_ops::mul_inplace(a, saved.neg_half);
    TensorData f = mul(saved.inv_std, s1);
    orlix_ops::div_inplace(f, saved.row_count);
    TensorData b = mul(a, s2);
    orlix_ops::mul_inplace(b, saved.two);
    orlix_ops::div_inplace(b, saved.row_count);
    const TensorData c = mul(saved.x_centered, b);
    TensorData dx = mul(gh, saved.inv_std);
    orlix_ops::add_inplace(dx, c);
    orlix_ops::sub_inplace(dx, f);
    ShapeVec channels_last{batch};
    for (int a2 = 0; a2 < S; ++a2) channels_last.push_back(spatial[static_cast<std::size_t>(a2)]);
    channels_last.push_back(channels);
    const TensorData back =
        detail::permuted_view(dx.reshape(std::move(channels_last)), BatchNormOrders<S>::back).contiguous();
    ctx.add(0, back);
  }
};

constexpr std::string_view kBatchNormNames[] = {"batchnorm1d", "batchnorm2d", "batchnorm3d"};

}  // namespace

Var layernorm(const Var& input, const Var& weight, const Var& bias, TensorData output, TensorData x_hat,
              TensorData inv_std, TensorData feature_count) {
  return orlix::record_node<LayerNormPayload>("layernorm", std::move(output), {&input, &weight, &bias},
                                              [&](const TensorData&) {
                                                const std::uint64_t d = first_extent(weight.data);
                                                return LayerNormPayload{weight_row_of(weight.data, d),
                                                                        std::move(x_hat), std::move(inv_std),
                                                                        std::move(feature_count), d};
                                              });
}

Var rmsnorm(const Var& input, const Var& weight, TensorData output, TensorData x_hat, TensorData rms) {
  return orlix::record_node<RmsNormPayload>("rmsnorm", std::move(output), {&input, &weight}, [&](const TensorData&) {
    const std::uint64_t d = first_extent(weight.data);
    return RmsNormPayload{weight_row_of(weight.data, d), std::move(x_hat), std::move(rms), d};
  });
}

template <int S>
Var record_batchnorm(const Var& input, const Var& weight, const Var& bias, TensorData output, BatchNormSaved saved) {
  return orlix::record_node<BatchNormPayload<S>>(
      kBatchNormNames[S - 1], std::move(output), {&input, &weight, &bias}, [&](const TensorData&) {
        const ShapeVec& shape = input.data.shape();
        if (shape.size() < static_cast<std::size_t>(S + 2))
          orlix::invariant_failure("index out of bounds: the len is " + std::to_string(shape.size()) +
                                   " but the index is " + std::to_string(shape.size()));
        std::array<std::uint64_t, 3> spatial{1, 1, 1};
        std::uint64_t rows = shape[0];
        for (int a = 0; a < S; ++a) {
          spatial[static_cast<std::size_t>(a)] = shape[2 + static_cast<std::size_t>(a)];
          rows *= shape[2 + static_cast<std::size_t>(a)];
        }
        return BatchNormPayload<S>{std::move(saved), shape[0], shape[1], spatial, rows};
      });
}

template Var record_batchnorm<1>(const Var&, const Var&, const Var&, TensorData, BatchNormSaved);
template Var record_batchnorm<2>(const Var&, const Var&, const Var&, TensorData, BatchNormSaved);
template Var record_batchnorm<3>(const Var&, const Var&, const Var&, TensorData, BatchNormSaved);

}  // namespace orlix_autograd
