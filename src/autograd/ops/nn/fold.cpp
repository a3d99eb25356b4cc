#include "autograd/ops/nn/fold.hpp"

#include "autograd/node_kit.hpp"
#include "ops/unfold.hpp"

namespace orlix_autograd {

namespace {

using orlix::BackwardContext;

TensorData unfold_1d(const TensorData& x, const Window1d& w) {
  return orlix_ops::unfold1d(x, w.kernel, w.stride, w.padding, w.dilation);
}
TensorData unfold_2d(const TensorData& x, const Window2d& w) {
  return orlix_ops::unfold2d(x, w.kh, w.kw, w.sh, w.sw, w.ph, w.pw, w.dh, w.dw);
}
TensorData fold_1d(const TensorData& x, std::uint64_t size, const Window1d& w) {
  return orlix_ops::fold1d(x, size, w.kernel, w.stride, w.padding, w.dilation);
}
TensorData fold_2d(const TensorData& x, std::uint64_t h, std::uint64_t wd, const Window2d& w) {
  return orlix_ops::fold2d(x, h, wd, w.kh, w.kw, w.sh, w.sw, w.ph, w.pw, w.dh, w.dw);
}

struct Fold1dPayload {
  Window1d w;
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    if (ctx.wants(0)) ctx.add(0, unfold_1d(g, w));
  }
};
struct Fold2dPayload {
  Window2d w;
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    if (ctx.wants(0)) ctx.add(0, unfold_2d(g, w));
  }
};
struct Unfold1dPayload {
  std::uint64_t output_size;
  Window1d w;
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    if (ctx.wants(0)) ctx.add(0, fold_1d(g, output_size, w));
  }
};
struct Unfold2dPayload {
  std::uint64_t output_h, output_w;
  Window2d w;
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    if (ctx.wants(0)) ctx.add(0, fold_2d(g, output_h, output_w, w));
  }
};

}  // namespace

Var unfold1d(const Var& input, const Window1d& w) {
  return orlix::record_node<Unfold1dPayload>("unfold1d", unfold_1d(input.data, w), {&input}, [&](const TensorData&) {
    return Unfold1dPayload{input.data.shape()[2], w};
  });
}

Var unfold2d(const Var& input, const Window2d& w) {
  return orlix::record_node<Unfold2dPayload>("unfold2d", unfold_2d(input.data, w), {&input}, [&](const TensorData&) {
    return Unfold2dPayload{input.data.shape()[2], input.data.shape()[3], w};
  });
}

Var fold1d(const Var& input, std::uint64_t output_size, const Window1d& w) {
  return orlix::record_node<Fold1dPayload>("fold1d", fold_1d(input.data, output_size, w), {&input},
                                           [&](const TensorData&) { return Fold1dPayload{w}; });
}

Var fold2d(const Var& input, std::uint64_t output_h, std::uint64_t output_w, const Window2d& w) {
  return orlix::record_node<Fold2dPayload>("fold2d", fold_2d(input.data, output_h, output_w, w), {&input},
                                           [&](const TensorData&) { return Fold2dPayload{w}; });
}

}  // namespace orlix_autograd
