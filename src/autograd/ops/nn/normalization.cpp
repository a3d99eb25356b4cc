#include "autograd/ops/nn/normalization.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "autograd/backward.hpp"
#include "autograd/node_kit.hpp"
#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/detail/views.hpp"
#include "autograd/ops/shape/dense.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "base/failure.hpp"
#include "ops/norm_kernels.hpp"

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

// Whether the slot of input `i` is present and holds no buffer yet: a gradient passed on unchanged is then given to
// it as it is (the cell shares it when it can), rather than written into a buffer of its own.
bool slot_without_buffer(const BackwardContext& ctx, std::size_t i) {
  const GradCell* slot = ctx.slot(i);
  return slot != nullptr && !slot->holds_buffer();
}

// Adds a dense contribution of `shape` into the slot of input `i`: written by write(target, GradStore::add)
// straight into the slot when it holds a dense value of that shape (target + contribution, element by element: the
// bits of adding the contribution afterwards, without a buffer for it), else by write(target, GradStore::first)
// into a fresh buffer (0.0 + contribution: what the slot's implied zeros plus the contribution give) that the slot
// then takes as its value.
template <class Write>
void add_dense(const BackwardContext& ctx, std::size_t i, const ShapeVec& shape, const Write& write) {
  using orlix_ops::GradStore;
  GradCell* slot = ctx.slot(i);
  if (slot == nullptr) return;
  const bool added = slot->with_held_value([&](TensorData& value) {
    if (!(value.shape() == shape) || !value.layout.is_dense_row_major()) return false;
    write(value.mut_elements().subspan(value.offset(), value.numel()), GradStore::add);
    return true;
  });
  if (added) return;
  TensorData fresh = TensorData::uninit(shape);
  write(fresh.mut_elements(), GradStore::first);
  orlix::accumulate_formed(slot, fresh);
}

// Results one node formed for another in its own reading: the other node's gradient g (noted as the buffer, from
// its offset, of its count) and what that node gives its slots for it. The other node takes them when it receives
// that very gradient, and gives them to its slots itself (so they arrive when its own results would); anything
// else (a different gradient, slots not as expected) and it forms its results as usual.
class GradientNote {
 public:
  void note(const TensorData& g, TensorData first, TensorData second) {
    const std::lock_guard<std::mutex> guard(lock_);
    noted_ = g;
    first_ = std::move(first);
    second_ = std::move(second);
  }
  // Whether g is the noted gradient, with the noted results given out; the note is cleared either way.
  bool take(const TensorData& g, TensorData& first, TensorData& second) {
    TensorData noted;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      noted = std::exchange(noted_, TensorData());
      first = std::exchange(first_, TensorData());
      second = std::exchange(second_, TensorData());
    }
    return noted.rank() != 0 && noted.storage.storage() && g.storage.storage() == noted.storage.storage() &&
           g.offset() == noted.offset() && g.numel() == noted.numel() && g.layout.is_dense_row_major();
  }

 private:
  std::mutex lock_;
  TensorData noted_;  // holding the buffer keeps its address from being reused while it is noted
  TensorData first_, second_;
};

// Whether a noted result (rank 0 when none was formed) matches slot `i` of ctx, and, for a value's gradient
// written as 0.0 + v (`formed`), that the slot still holds no buffer.
bool fits_slot(const BackwardContext& ctx, std::size_t i, const TensorData& result, bool formed) {
  if ((result.rank() != 0) != ctx.wants(i)) return false;
  return !formed || result.rank() == 0 || !ctx.slot(i)->holds_buffer();
}

// Shared by the nodes of one channel_affine whose value operand and scale are its own (made by the builder for it
// alone, so the multiply is the only node that gives them gradients). When the add passes its gradient g on to the
// product as it is, the multiply will receive exactly g, so the add forms the multiply's results in its own
// reading of g and notes them for it.
//
// With the rows of a group normalisation before it (group_norm_chain), the multiply's gradient for its value, d1,
// reaches the layernorm node unchanged through the folding reshape, so the add also forms the layernorm's input
// gradient from the rows of d1 in the same reading and notes it for d1.
struct AffineHandoff {
  GradientNote multiply, rows;
  struct Rows {
    TensorData mean, inv_std;                // the layernorm's row statistics
    std::uint64_t groups = 0;                // rows per sample
    const orlix::Node* layernorm = nullptr;  // the node they belong to (compared, never followed)
    TensorData input;                        // the layernorm's input [R, W]
  };
  std::optional<Rows> group_rows;
  // The graph keeps no copy of the multiply's value operand (the rows' unit-affine output) nor of its product:
  // their values are those of the group norm's result, and the value operand is formed again from the rows where
  // a backward reads it.
  bool value_formed_again = false;
};

struct LayerNormPayload {
  TensorData weight_row, x_hat, mean, inv_std, feature_count;
  std::uint64_t features;
  std::shared_ptr<AffineHandoff> handoff = {};  // in a group-norm chain

  // x_hat [N, D] as saved, or (input − mean) · inv_std.
  TensorData x_hat_of(const BackwardContext& ctx) const {
    return x_hat.rank() != 0 ? x_hat : mul(sub(ctx.input_data(0), mean), inv_std);
  }

  // The fused passes of ops/norm_kernels.hpp read the input and a dense upstream gradient of its shape directly
  // (same bits) when the node kept the means, with at least two features (each column sum is then the
  // sequential fold of a strided lane) and one row.
  bool fused_apply(const TensorData& g, const BackwardContext& ctx) const {
    const TensorData& x = ctx.input_data(0);
    return orlix_ops::fused_norm_passes_enabled() && x_hat.rank() == 0 && g.rank() == 2 && g.shape() == x.shape() &&
           g.shape()[0] >= 1 && g.shape()[1] >= 2 && g.layout.is_dense_row_major() && x.layout.is_dense_row_major() &&
           weight_row.layout.is_dense_row_major() && weight_row.numel() == g.shape()[1] &&
           mean.layout.is_dense_row_major() && mean.numel() == g.shape()[0] && inv_std.layout.is_dense_row_major() &&
           inv_std.numel() == g.shape()[0];
  }

  void backward(const TensorData& g, const BackwardContext& ctx) const {
    if (handoff) {
      // The affine's add may have formed the input gradient for g.
      TensorData input_grad, unused;
      if (handoff->rows.take(g, input_grad, unused) && fits_slot(ctx, 0, input_grad, true) && !ctx.wants(1) &&
          !ctx.wants(2)) {
        orlix::accumulate_formed(ctx.slot(0), input_grad);
        return;
      }
    }
    if (fused_apply(g, ctx)) {
      const std::uint64_t rows = g.shape()[0];
      const std::span<const double> x = ctx.input_data(0).as_slice();
      if (ctx.wants(1) || ctx.wants(2)) {
        const orlix_ops::RowParamGrads p = orlix_ops::layer_norm_param_grads(
            g.as_slice(), x, mean.as_slice(), inv_std.as_slice(), rows, features, ctx.wants(1), ctx.wants(2));
        if (ctx.wants(1)) ctx.add(1, p.weight);
        if (ctx.wants(2)) ctx.add(2, p.bias);
      }
      add_dense(ctx, 0, g.shape(), [&](std::span<double> target, orlix_ops::GradStore how) {
        orlix_ops::layer_norm_rows_input_grad(g.as_slice(), x, mean.as_slice(), inv_std.as_slice(),
                                              weight_row.as_slice(), rows, features, feature_count.as_slice()[0],
                                              target, how);
      });
      return;
    }
    const TensorData xh = x_hat_of(ctx);
    TensorData s = mul(g, weight_row);
    if (ctx.wants(1)) ctx.add(1, sum_axis_keepdim(mul(g, xh), 0).reshape(ShapeVec{features}));
    if (ctx.wants(2)) ctx.add(2, sum_axis_keepdim(g, 0).reshape(ShapeVec{features}));
    if (!ctx.wants(0)) return;
    const TensorData a = sum_axis_keepdim(s, 1);
    const TensorData q = sum_axis_keepdim(mul(s, xh), 1);
    TensorData b = mul(xh, q);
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

  // The channel-first shape of the output.
  ShapeVec output_shape() const {
    ShapeVec shape{batch, channels};
    for (int a = 0; a < S; ++a) shape.push_back(spatial[static_cast<std::size_t>(a)]);
    return shape;
  }

  // The centred values [M, C] as saved, or formed again from the input and the saved mean.
  TensorData centred(const BackwardContext& ctx) const {
    if (saved.x_centered.rank() != 0) return saved.x_centered;
    const TensorData x = detail::permuted_view(ctx.input_data(0), BatchNormOrders<S>::in).contiguous();
    return sub(x.reshape(ShapeVec{rows, channels}), saved.mean);
  }
  // x_hat [M, C] as saved, or centred · inv_std.
  TensorData x_hat(const BackwardContext& ctx) const {
    return saved.x_hat.rank() != 0 ? saved.x_hat : mul(centred(ctx), saved.inv_std);
  }

  // The fused passes of ops/norm_kernels.hpp read the channel-first gradient and input directly (same bits) when
  // the node kept the mean instead of the centred values, both are dense of the output's shape, and there are at
  // least two channels and one row.
  bool fused_apply(const TensorData& grad, const BackwardContext& ctx) const {
    const auto dense_row = [&](const TensorData& t) { return t.numel() == channels && t.layout.is_dense_row_major(); };
    const TensorData& x = ctx.input_data(0);
    return orlix_ops::fused_norm_passes_enabled() && channels >= 2 && rows >= 1 && saved.x_centered.rank() == 0 &&
           grad.layout.is_dense_row_major() && grad.shape() == output_shape() && x.layout.is_dense_row_major() &&
           x.shape() == output_shape() && dense_row(saved.mean) && dense_row(saved.inv_std) &&
           dense_row(saved.weight_row);
  }

  void fused_backward(const TensorData& grad, const BackwardContext& ctx) const {
    const std::uint64_t positions = rows / batch;
    const std::span<const double> x = ctx.input_data(0).as_slice();
    const orlix_ops::BatchNormGradSums sums =
        orlix_ops::batch_norm_grad_sums(grad.as_slice(), x, saved.mean.as_slice(), saved.inv_std.as_slice(),
                                        saved.weight_row.as_slice(), batch, channels, positions);
    if (ctx.wants(2)) ctx.add(2, sums.g);
    if (ctx.wants(1)) ctx.add(1, sums.g_x_hat);
    if (!ctx.wants(0)) return;
    const ShapeVec row{1, channels};
    TensorData a = mul(saved.inv_std, saved.inv_std);
    orlix_ops::mul_inplace(a, saved.inv_std);
    orlix_ops::mul_inplace(a, saved.neg_half);
    TensorData f = mul(saved.inv_std, sums.gh.reshape(row));
    orlix_ops::div_inplace(f, saved.row_count);
    TensorData b = mul(a, sums.gh_centred.reshape(row));
    orlix_ops::mul_inplace(b, saved.two);
    orlix_ops::div_inplace(b, saved.row_count);
    add_dense(ctx, 0, grad.shape(), [&](std::span<double> target, orlix_ops::GradStore how) {
      orlix_ops::batch_norm_input_grad(grad.as_slice(), x, saved.mean.as_slice(), saved.weight_row.as_slice(),
                                       saved.inv_std.as_slice(), f.as_slice(), b.as_slice(), batch, channels,
                                       positions, target, how);
    });
  }

  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    if (fused_apply(grad, ctx)) return fused_backward(grad, ctx);
    const TensorData gm =
        detail::permuted_view(grad, BatchNormOrders<S>::in).contiguous().reshape(ShapeVec{rows, channels});
    if (ctx.wants(2)) ctx.add(2, sum_axis_keepdim(gm, 0).reshape(ShapeVec{channels}));
    if (ctx.wants(1)) ctx.add(1, sum_axis_keepdim(mul(gm, x_hat(ctx)), 0).reshape(ShapeVec{channels}));
    if (!ctx.wants(0)) return;
    const TensorData gh = mul(gm, saved.weight_row);
    const TensorData s1 = sum_axis_keepdim(gh, 0);
    const TensorData x_centered = centred(ctx);
    const TensorData s2 = sum_axis_keepdim(mul(gh, x_centered), 0);
    TensorData a = mul(saved.inv_std, saved.inv_std);
    orlix_ops::mul_inplace(a, saved.inv_std);
    orlix_ops::mul_inplace(a, saved.neg_half);
    TensorData f = mul(saved.inv_std, s1);
    orlix_ops::div_inplace(f, saved.row_count);
    TensorData b = mul(a, s2);
    orlix_ops::mul_inplace(b, saved.two);
    orlix_ops::div_inplace(b, saved.row_count);
    const TensorData c = mul(x_centered, b);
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

// A dense value [N, C, spatial...] (rank 2 or more, every extent at least 1) with per-channel operands
// [1, C, 1, ...] of its rank, dense as well: the shape the per-channel passes take.
struct ChannelShape {
  std::uint64_t n = 0, c = 0, s = 1;
  std::span<const std::uint64_t> spatial;
};

std::optional<ChannelShape> channel_shape(const TensorData& x, std::initializer_list<const TensorData*> per_channel) {
  if (!orlix_ops::fused_norm_passes_enabled() || x.rank() < 2 || !x.layout.is_dense_row_major()) return std::nullopt;
  const ShapeVec& shape = x.shape();
  ChannelShape cs{shape[0], shape[1], 1, std::span<const std::uint64_t>(shape.data() + 2, shape.size() - 2)};
  for (std::uint64_t e : shape.span())
    if (e == 0) return std::nullopt;
  for (std::uint64_t e : cs.spatial) cs.s *= e;
  for (const TensorData* p : per_channel) {
    if (p->rank() != x.rank() || !p->layout.is_dense_row_major()) return std::nullopt;
    for (std::size_t a = 0; a < shape.size(); ++a)
      if (p->shape()[a] != (a == 1 ? cs.c : 1)) return std::nullopt;
  }
  return cs;
}

// The gradients of the two operands of channel_affine's multiply (x_terms = x, scale = the scale) or add (both
// empty), upstream g dense of the value's shape: the value's (g · scale[c], or g) added into slot 0 and the
// per-channel operand's (the per-channel sums of g · x, or of g) into slot 1. The sums read g by blocks of
// channels and the value's gradient is written line by line in memory order, so the first touches of a fresh slot
// buffer are spread over the workers by region.
void channel_grads(const TensorData& g, std::span<const double> x_terms, std::span<const double> scale,
                   const ChannelShape& cs, const BackwardContext& ctx) {
  ShapeVec per_channel(g.rank(), 1);
  per_channel[1] = cs.c;
  std::optional<TensorData> sums;
  const auto sum = [&](bool* g_changed_by_zero, const orlix_ops::ChannelScaleInto* scale_into) {
    sums = orlix_ops::channel_sums(g.as_slice(), x_terms, cs.n, cs.c, cs.spatial, g_changed_by_zero, scale_into);
  };
  if (scale.empty() && slot_without_buffer(ctx, 0)) {
    // The add passes g on unchanged; the shift's sums also tell from their reading of g whether the slot may share
    // it as it is.
    bool g_changed_by_zero = true;
    if (ctx.wants(1)) sum(&g_changed_by_zero, nullptr);
    if (g_changed_by_zero) {
      ctx.add(0, g);
    } else {
      orlix::accumulate_formed(ctx.slot(0), g);
    }
  } else if (ctx.wants(0) && ctx.wants(1)) {
    // Both gradients in one reading of g: the per-channel sums store the value's gradient on their way.
    add_dense(ctx, 0, g.shape(), [&](std::span<double> target, orlix_ops::GradStore how) {
      const orlix_ops::ChannelScaleInto into{scale, target, how};
      sum(nullptr, &into);
    });
  } else {
    if (ctx.wants(1)) sum(nullptr, nullptr);
    add_dense(ctx, 0, g.shape(), [&](std::span<double> target, orlix_ops::GradStore how) {
      orlix_ops::channel_scale_into(g.as_slice(), scale, cs.n, cs.c, cs.s, target, how);
    });
  }
  if (sums) ctx.add(1, sums->reshape(per_channel));
}

// The multiply of channel_affine: inputs x and scale; the output has x's shape.
struct ChannelMulPayload {
  ShapeVec lhs_shape, rhs_shape;
  std::shared_ptr<AffineHandoff> handoff;  // with operands of its own
  // The value operand x, read only for the scale's gradient.
  TensorData value_of(const BackwardContext& ctx) const {
    const TensorData& kept = ctx.input_data(0);
    if (!handoff || !handoff->value_formed_again) return kept;
    const AffineHandoff::Rows& info = *handoff->group_rows;
    const std::uint64_t rows = info.mean.numel();
    return orlix_ops::group_unit_rows(info.input.as_slice(), info.mean.as_slice(), info.inv_std.as_slice(), rows,
                                      info.input.numel() / rows)
        .reshape(kept.shape());
  }

  void backward(const TensorData& g, const BackwardContext& ctx) const {
    if (handoff) {
      // The add may have formed this gradient's results.
      TensorData value_grad, scale_grad;
      if (handoff->multiply.take(g, value_grad, scale_grad) && fits_slot(ctx, 0, value_grad, true) &&
          fits_slot(ctx, 1, scale_grad, false)) {
        orlix::accumulate_formed(ctx.slot(0), value_grad);
        if (scale_grad.rank() != 0) ctx.add(1, std::move(scale_grad));
        return;
      }
    }
    // Without the scale's gradient, x's shape and layout are all the backward needs of it.
    const TensorData a = ctx.wants(1) ? value_of(ctx) : ctx.input_data(0);
    const TensorData& b = ctx.input_data(1);
    const std::optional<ChannelShape> cs = channel_shape(g, {&b});
    if (cs && g.shape() == a.shape() && a.layout.is_dense_row_major()) {
      // d/dx = g · scale[c]; d/dscale = the per-channel sums of g · x.
      channel_grads(g, a.as_slice(), b.as_slice(), *cs, ctx);
      return;
    }
    std::optional<TensorData> cl, cr;
    if (ctx.wants(0)) cl = orlix::unbroadcast_grad(mul(g, b), lhs_shape.span());
    if (ctx.wants(1)) cr = orlix::unbroadcast_grad(mul(g, a), rhs_shape.span());
    if (cl) ctx.add(0, *cl);
    if (cr) ctx.add(1, *cr);
  }
};

// The reshape of reshape_folded: the gradient under the input's shape, added in place into a slot that holds a
// buffer, else passed on as a view.
struct FoldedReshapePayload {
  ShapeVec input_shape;
  std::uint64_t input_count;

  void backward(const TensorData& g, const BackwardContext& ctx) const {
    if (orlix_ops::fused_norm_passes_enabled() && g.layout.is_dense_row_major() && g.rank() >= 1 &&
        g.numel() == input_count && !slot_without_buffer(ctx, 0)) {
      const std::span<const double> values = g.as_slice();
      add_dense(ctx, 0, input_shape,
                [&](std::span<double> target, orlix_ops::GradStore how) { orlix_ops::copy_into(values, target, how); });
      return;
    }
    ctx.add(0, shape_detail::regrouped(g, input_shape));
  }
};

// The add of channel_affine: inputs the product and shift.
struct ChannelAddPayload {
  ShapeVec lhs_shape, rhs_shape;
  std::shared_ptr<AffineHandoff> handoff;  // with operands of its own

  // With operands of its own, a product slot without a buffer and the multiply's dense operands, one reading of g
  // forms the shift's sums, whether the product may share g, and the multiply's gradients: the scale's sums of
  // g · x and the value's g · scale[c] into a fresh buffer. Those are given to the multiply's slots (and g noted)
  // only when the product shares g; otherwise the product gets 0.0 + g and the multiply forms its own.
  bool with_multiply(const TensorData& g, const ChannelShape& cs, const BackwardContext& ctx) const {
    GradCell* product = ctx.slot(0);
    const Arc<orlix::Node>& mul = ctx.input(0).grad_fn;
    if (product == nullptr || product->holds_buffer() || !mul || mul->inputs().size() != 2) return false;
    const Var& xv = mul->inputs()[0];
    const Var& scale = mul->inputs()[1];
    GradCell* x_slot = xv.grad.get();
    GradCell* scale_slot = scale.grad.get();
    if ((x_slot != nullptr && x_slot->holds_buffer()) || !(xv.data.shape() == g.shape()) ||
        !xv.data.layout.is_dense_row_major() || !channel_shape(g, {&scale.data}))
      return false;
    ShapeVec per_channel(g.rank(), 1);
    per_channel[1] = cs.c;
    if (with_rows(g, cs, ctx, xv, scale, per_channel)) return true;
    // A value operand not kept is formed again by the multiply itself, where it is needed.
    if (handoff->value_formed_again) return false;
    TensorData x_grad;
    std::optional<orlix_ops::ChannelScaleInto> into;
    if (x_slot != nullptr) {
      x_grad = TensorData::uninit(g.shape());
      into.emplace(
          orlix_ops::ChannelScaleInto{scale.data.as_slice(), x_grad.mut_elements(), orlix_ops::GradStore::first});
    }
    const orlix_ops::ChannelScaleInto* scale_into = into ? &*into : nullptr;
    bool g_changed_by_zero = true;
    TensorData shift_sums, scale_sums;
    if (scale_slot != nullptr) {
      scale_sums = orlix_ops::channel_sums(g.as_slice(), xv.data.as_slice(), cs.n, cs.c, cs.spatial,
                                           &g_changed_by_zero, scale_into, &shift_sums);
    } else {
      shift_sums =
          orlix_ops::channel_sums(g.as_slice(), {}, cs.n, cs.c, cs.spatial, &g_changed_by_zero, scale_into);
    }
    if (ctx.wants(1)) ctx.add(1, shift_sums.reshape(per_channel));
    if (g_changed_by_zero) {
      ctx.add(0, g);
      return true;
    }
    handoff->multiply.note(g, x_grad, scale_slot != nullptr ? scale_sums.reshape(per_channel) : TensorData());
    orlix::accumulate_formed(product, g);
    return true;
  }

  // with_multiply's reading in a group-norm chain whose every slot between the add and the rows' input is empty
  // and wants what the layernorm's fused passes give (two features or more, no weight or bias gradient): the
  // layernorm's input gradient is formed too (group_norm_grads), and d1 noted for it.
  bool with_rows(const TensorData& g, const ChannelShape& cs, const BackwardContext& ctx, const Var& xv,
                 const Var& scale, const ShapeVec& per_channel) const {
    if (!handoff->group_rows || (cs.n > 1 && cs.c * cs.s == 1) || !xv.grad || !xv.grad_fn ||
        xv.grad_fn->inputs().size() != 1)
      return false;
    const AffineHandoff::Rows& info = *handoff->group_rows;
    const Var& normalized = xv.grad_fn->inputs()[0];
    if (!normalized.grad || normalized.grad->holds_buffer() || normalized.grad_fn.get() != info.layernorm ||
        info.layernorm == nullptr || normalized.grad_fn->inputs().size() != 3)
      return false;
    const Var& rows_in = normalized.grad_fn->inputs()[0];
    const Var& row_weight = normalized.grad_fn->inputs()[1];
    const std::uint64_t count = g.numel();
    if (count % (cs.n * info.groups) != 0 || cs.c % info.groups != 0) return false;
    const std::uint64_t rows = cs.n * info.groups, width = count / rows;
    if (!rows_in.grad || rows_in.grad->holds_buffer() || row_weight.grad || normalized.grad_fn->inputs()[2].grad ||
        width < 2 || rows_in.data.numel() != count || !rows_in.data.layout.is_dense_row_major() ||
        !(normalized.data.shape() == ShapeVec{rows, width}) || row_weight.data.numel() != width ||
        !row_weight.data.layout.is_dense_row_major() || info.mean.numel() != rows ||
        !info.mean.layout.is_dense_row_major() || info.inv_std.numel() != rows ||
        !info.inv_std.layout.is_dense_row_major())
      return false;
    orlix_ops::GroupNormGrads r = orlix_ops::group_norm_grads(
        g.as_slice(), rows_in.data.as_slice(), info.mean.as_slice(), info.inv_std.as_slice(), scale.data.as_slice(),
        row_weight.data.as_slice(), cs.n, cs.c, cs.spatial, info.groups, static_cast<double>(width));
    if (ctx.wants(1)) ctx.add(1, r.shift_sums.reshape(per_channel));
    if (r.g_changed_by_zero) {
      // The product holds 0.0 + g: the multiply and the layernorm form their own gradients from it.
      ctx.add(0, g);
      return true;
    }
    const TensorData d1 = r.d1.reshape(g.shape());
    handoff->multiply.note(g, d1, scale.grad ? r.scale_sums.reshape(per_channel) : TensorData());
    handoff->rows.note(d1, r.d2.reshape(rows_in.data.shape()), TensorData());
    orlix::accumulate_formed(ctx.slot(0), g);
    return true;
  }

  void backward(const TensorData& g, const BackwardContext& ctx) const {
    const std::optional<ChannelShape> cs = channel_shape(g, {&ctx.input_data(1)});
    if (cs && g.shape() == lhs_shape) {
      if (handoff && with_multiply(g, *cs, ctx)) return;
      channel_grads(g, {}, {}, *cs, ctx);
      return;
    }
    std::optional<TensorData> cl, cr;
    if (ctx.wants(0)) cl = orlix::unbroadcast_grad(g, lhs_shape.span());
    if (ctx.wants(1)) cr = orlix::unbroadcast_grad(g, rhs_shape.span());
    if (cl) ctx.add(0, *cl);
    if (cr) ctx.add(1, *cr);
  }
};

}  // namespace

namespace {

Var record_layernorm(const Var& input, const Var& weight, const Var& bias, TensorData output, TensorData x_hat,
                     TensorData inv_std, TensorData feature_count, TensorData mean,
                     std::shared_ptr<AffineHandoff> handoff) {
  return orlix::record_node<LayerNormPayload>(
      "layernorm", std::move(output), {&input, &weight, &bias}, [&](const TensorData&) {
        const std::uint64_t d = first_extent(weight.data);
        return LayerNormPayload{weight_row_of(weight.data, d), std::move(x_hat), std::move(mean), std::move(inv_std),
                                std::move(feature_count), d, std::move(handoff)};
      });
}

}  // namespace

Var layernorm(const Var& input, const Var& weight, const Var& bias, TensorData output, TensorData x_hat,
              TensorData inv_std, TensorData feature_count, TensorData mean) {
  return record_layernorm(input, weight, bias, std::move(output), std::move(x_hat), std::move(inv_std),
                          std::move(feature_count), std::move(mean), nullptr);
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

Var reshape_folded(const Var& x, ShapeVec shape) {
  if (!orlix_ops::fused_norm_passes_enabled() || x.data.rank() == 0 || !x.data.layout.is_dense_row_major())
    return reshape(x, std::move(shape));
  // The operator on the bare value gives the view, or its failure.
  TensorData out = reshape(x.detached(), std::move(shape)).data;
  return orlix::record_node<FoldedReshapePayload>("reshape", std::move(out), {&x}, [&](const TensorData&) {
    return FoldedReshapePayload{x.data.shape(), x.data.numel()};
  });
}

namespace {

Var record_channel_affine(const Var& x, const Var& scale, const Var& shift, ChannelAffineValues values,
                          const std::shared_ptr<AffineHandoff>& handoff) {
  const std::optional<ChannelShape> cs = channel_shape(x.data, {&scale.data, &shift.data});
  if (!cs) return add(mul(x, scale), shift);
  const ShapeVec& shape = x.data.shape();
  TensorData scaled = std::move(values.scaled);
  TensorData out = std::move(values.out);
  if (scaled.rank() == 0 || out.rank() == 0) {
    scaled = TensorData::uninit(shape);
    out = TensorData::uninit(shape);
    orlix_ops::channel_affine(x.data.as_slice(), cs->n, cs->c, cs->s, scale.data.as_slice(), shift.data.as_slice(),
                              scaled.mut_elements(), out.mut_elements());
  }
  const Var product = orlix::record_node<ChannelMulPayload>("mul", std::move(scaled), {&x, &scale}, [&](const TensorData&) {
    return ChannelMulPayload{shape, scale.data.shape(), handoff};
  });
  return orlix::record_node<ChannelAddPayload>("add", std::move(out), {&product, &shift}, [&](const TensorData&) {
    return ChannelAddPayload{shape, shift.data.shape(), handoff};
  });
}

}  // namespace

Var channel_affine(const Var& x, const Var& scale, const Var& shift, ChannelAffineValues values) {
  const bool own = values.own_operands;
  return record_channel_affine(x, scale, shift, std::move(values),
                               own ? std::make_shared<AffineHandoff>() : std::shared_ptr<AffineHandoff>());
}

Var group_norm_chain(const Var& rows_in, const Var& unit_weight, const Var& zero_bias, const TensorData& feature_count,
                     const ShapeVec& shape, const Var& scale, const Var& shift, orlix_ops::GroupRowPasses passes,
                     std::uint64_t groups) {
  const std::shared_ptr<AffineHandoff> handoff = std::make_shared<AffineHandoff>();
  handoff->group_rows = AffineHandoff::Rows{passes.mean, passes.inv_std, groups, nullptr, rows_in.data};
  const TensorData out = passes.out.reshape(shape);
  // Where the per-channel nodes take the affine (dense per-channel operands, as the layers' are), the rows' output
  // and the product are values no one reads (the rows' gradient comes from their input and statistics, the add's
  // from its upstream gradient alone): the graph holds the result's buffer for both instead of two buffers of
  // their own, and the multiply forms its value operand again where it needs it. Otherwise the rows' output is
  // formed and the operators compute the affine.
  handoff->value_formed_again = channel_shape(out, {&scale.data, &shift.data}).has_value();
  TensorData y = passes.out;
  if (!handoff->value_formed_again) {
    const std::uint64_t rows = passes.mean.numel();
    y = orlix_ops::group_unit_rows(rows_in.data.as_slice(), passes.mean.as_slice(), passes.inv_std.as_slice(), rows,
                                   rows_in.data.numel() / rows);
  }
  const Var normalized = record_layernorm(rows_in, unit_weight, zero_bias, std::move(y), TensorData(),
                                          std::move(passes.inv_std), feature_count, std::move(passes.mean), handoff);
  handoff->group_rows->layernorm = normalized.grad_fn.get();
  const Var full = reshape_folded(normalized, shape);
  return record_channel_affine(full, scale, shift, {out, out, true}, handoff);
}

template Var record_batchnorm<1>(const Var&, const Var&, const Var&, TensorData, BatchNormSaved);
template Var record_batchnorm<2>(const Var&, const Var&, const Var&, TensorData, BatchNormSaved);
template Var record_batchnorm<3>(const Var&, const Var&, const Var&, TensorData, BatchNormSaved);

}  // namespace orlix_autograd
