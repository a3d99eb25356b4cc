#include "autograd/ops/nn/conv.hpp"

#include <optional>
#include <vector>

#include "autograd/node_kit.hpp"
#include "autograd/ops/nn/detail/conv_transpose.hpp"
#include "base/failure.hpp"
#include "ops/conv.hpp"

namespace orlix_autograd {

namespace {

using orlix::BackwardContext;

constexpr std::string_view kConvNames[] = {"conv1d", "conv2d", "conv3d"};
constexpr std::string_view kConvTransposeNames[] = {"conv_transpose1d", "conv_transpose2d", "conv_transpose3d"};

template <int S>
struct ConvBackend;
template <>
struct ConvBackend<1> {
  static constexpr auto forward = &orlix_ops::conv1d;
  static constexpr auto backward = &orlix_ops::conv1d_backward;
  static constexpr auto shape = &orlix_ops::conv1d_output_shape;
};
template <>
struct ConvBackend<2> {
  static constexpr auto forward = &orlix_ops::conv2d;
  static constexpr auto backward = &orlix_ops::conv2d_backward;
  static constexpr auto shape = &orlix_ops::conv2d_output_shape;
};
template <>
struct ConvBackend<3> {
  static constexpr auto forward = &orlix_ops::conv3d;
  static constexpr auto backward = &orlix_ops::conv3d_backward;
  static constexpr auto shape = &orlix_ops::conv3d_output_shape;
};

template <int S>
struct ConvPayload {
  // The backend's shape checks run on every backward, also when no gradient is wanted.
  static constexpr bool kRunsWithoutSlots = true;
  TensorData weight;
  TensorData input;
  ConvParams p;
  bool has_bias;

  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    const bool want_input = ctx.wants(0);
    const bool want_weight = ctx.wants(1);
    const bool want_bias = has_bias && ctx.wants(2);
    if (want_bias && weight.rank() == 0)
      orlix::invariant_failure("index out of bounds: the len is 0 but the index is 0");
    std::optional<TensorData> gi, gw, gb;
    if (want_input) gi = TensorData::zeros(input.shape());
    if (want_weight) gw = TensorData::zeros(weight.shape());
    if (want_bias) gb = TensorData::zeros_1d(weight.shape()[0]);
    ConvBackend<S>::backward(grad, input, weight, p.stride, p.padding, p.dilation, gi ? &*gi : nullptr,
                             gw ? &*gw : nullptr, gb ? &*gb : nullptr);
    if (gi) ctx.add(0, *gi);
    if (gw) ctx.add(1, *gw);
    if (gb) ctx.add(2, *gb);
  }
};

template <int S>
struct ConvTransposePayload {
  TensorData weight;
  TensorData input;
  ConvParams p;
  bool has_bias;

  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    detail::ConvTransposeGrads grads;
    grads.want_input = ctx.wants(0);
    grads.want_weight = ctx.wants(1);
    grads.want_bias = has_bias && ctx.wants(2);
    if (!grads.want_input && !grads.want_weight && !grads.want_bias) return;
    detail::conv_transpose_backward<S>(grad, input, weight, p, grads);
    if (grads.want_input) ctx.add(0, grads.input);
    if (grads.want_weight) ctx.add(1, grads.weight);
    if (grads.want_bias) ctx.add(2, grads.bias);
  }
};

// Records `Payload` over [input, weight(, bias)] under the recording rule.
template <class Payload>
Var record_with_bias(std::string_view name, const Var& input, const Var& weight, const Var* bias, TensorData output,
                     const ConvParams& p) {
  auto make = [&](const TensorData&) { return Payload{weight.data, input.data, p, bias != nullptr}; };
  if (bias != nullptr) return orlix::record_node<Payload>(name, std::move(output), {&input, &weight, bias}, make);
  return orlix::record_node<Payload>(name, std::move(output), {&input, &weight}, make);
}

}  // namespace

template <int S>
Var record_conv(const Var& input, const Var& weight, const Var* bias, TensorData output, const ConvParams& p) {
  return record_with_bias<ConvPayload<S>>(kConvNames[S - 1], input, weight, bias, std::move(output), p);
}

template <int S>
Var record_conv_transpose(const Var& input, const Var& weight, const Var* bias, TensorData output,
                          const ConvParams& p) {
  return record_with_bias<ConvTransposePayload<S>>(kConvTransposeNames[S - 1], input, weight, bias,
                                                   std::move(output), p);
}

template <int S>
Var conv(const Var& input, const Var& weight, const Var* bias, const ConvParams& p) {
  TensorData out = TensorData::uninit(ConvBackend<S>::shape(input.data, weight.data, p.stride, p.padding, p.dilation));
  ConvBackend<S>::forward(input.data, weight.data, bias != nullptr ? &bias->data : nullptr, p.stride, p.padding,
                          p.dilation, out);
  return record_conv<S>(input, weight, bias, std::move(out), p);
}

#define ORLIX_CONV_INSTANCES(S)                                                                                 \
  template Var conv<S>(const Var&, const Var&, const Var*, const ConvParams&);                                  \
  template Var record_conv<S>(const Var&, const Var&, const Var*, TensorData, const ConvParams&);               \
  template Var record_conv_transpose<S>(const Var&, const Var&, const Var*, TensorData, const ConvParams&);
ORLIX_CONV_INSTANCES(1)
ORLIX_CONV_INSTANCES(2)
ORLIX_CONV_INSTANCES(3)
#undef ORLIX_CONV_INSTANCES

}  // namespace orlix_autograd
