// Losses and NaN-aware reductions made of recorded steps: each step records its own node under its own rule, so
// the graph of the result is the chain of those nodes and no loss node of its own.
#include <cmath>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/loss/loss.hpp"
#include "autograd/ops/loss/loss_node.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "autograd/ops/select.hpp"
#include "autograd/ops/unary.hpp"
#include "ops/detail/index_util.hpp"
#include "ops/reduce_all.hpp"

namespace orlix_autograd {

using namespace loss;

namespace {

Var constant(double value) { return Var(TensorData::scalar(value)); }

// The elements of a tensor laid out densely in row-major order (axes of extent 0 or 1 may have any stride; the
// offset may be non-zero), and the NaN mask of its shape.
struct NanMask {
  TensorData mask;
  u64 kept = 0;  // elements that are not NaN
  explicit NanMask(const TensorData& x) {
    // The mask follows the elements in row-major order of their indices: a view laid out otherwise (permuted,
    // strided) is read through its dense copy.
    const TensorData dense = x.layout.is_dense_row_major() ? x : x.contiguous();
    const std::span<const double> v = dense.as_slice();
    Values m(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const bool nan = v[i] != v[i];
      m[i] = nan ? 1.0 : 0.0;
      kept += nan ? 0 : 1;
    }
    mask = TensorData::from_vec_shapevec(x.shape(), std::span<const double>(m));
  }
};

// The mean of the squared differences of two operands of one shape, fused: the node "mean" stands for the chain
// sub, mul(d, d), mean and gives each operand the bits that chain gives. With c = g * (1/n) the chain's mul adds
// c*d twice into d's gradient, which the subtraction passes on to pred and, negated, to target.
struct MsePayload {
  TensorData d;  // pred - target, dense
  double scale;  // 1 / n
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    const double c = upstream_scalar(grad) * scale;
    const std::span<const double> dv = d.numel() == 0 ? std::span<const double>() : d.as_slice();
    for (std::size_t slot = 0; slot < 2; ++slot) {
      if (!ctx.wants(slot)) continue;
      TensorData out = gradient_buffer(d.shape(), true);
      double* o = dv.empty() ? nullptr : out.storage.make_mut().data();
      const double* x = dv.data();
      const bool negate = slot == 1;
      for_rows(dv.size(), 1, [&](u64 start, u64 end) {
        for (u64 i = start; i < end; ++i) {
          const double v = c * x[i];
          o[i] = negate ? -(v + v) : v + v;
        }
      });
      ctx.add(slot, out);
    }
  }
};

Var fused_mse(const Var& pred, const Var& target) {
  const Dense p(pred.data), t(target.data);
  const u64 n = p.values.size();
  TensorData d = orlix_ops::detail::new_output(pred.data.shape().span());
  TensorData sq = orlix_ops::detail::new_output(pred.data.shape().span());
  if (n > 0) {
    double* dv = d.storage.make_mut().data();
    double* sv = sq.storage.make_mut().data();
    const double* a = p.values.data();
    const double* b = t.values.data();
    for_rows(n, 1, [&](u64 start, u64 end) {
      for (u64 i = start; i < end; ++i) {
        const double v = a[i] - b[i];
        dv[i] = v;
        sv[i] = v * v;
      }
    });
  }
  const double total = orlix_ops::sum_all(sq);
  const double count = static_cast<double>(n);
  return orlix::record_node<MsePayload>("mean", TensorData::scalar(total / count), {&pred, &target},
                                        [&](const TensorData&) { return MsePayload{std::move(d), 1.0 / count}; });
}

}  // namespace

Var mse_loss(const Var& pred, const Var& target) {
  if (pred.data.rank() >= 1 && pred.data.shape() == target.data.shape()) return fused_mse(pred, target);
  const Var d = sub(pred, target);
  return mean(mul(d, d));
}

Var gaussian_nll_loss(const Var& input, const Var& target, const Var& var, bool full) {
  const Var d = sub(input, target);
  const Var u = add(div(mul(d, d), var), log(var));
  const Var h = mul(u, constant(0.5));
  if (!full) return mean(h);
  return add(mean(h), constant(0.9189385332046727));  // ln(2 pi) / 2, after the mean
}

Var hinge_embedding_loss(const Var& x, std::span<const double> target, double margin) {
  const u64 n = element_count(x.data.shape());
  if (target.size() != n) unequal("target length must match input length", target.size(), n);
  Values m(n), rest(n);
  for (u64 i = 0; i < n; ++i) {
    m[i] = target[i] > 0.0 ? 1.0 : 0.0;
    rest[i] = 1.0 - m[i];
  }
  const Var mask(TensorData::from_vec_shapevec(x.data.shape(), std::span<const double>(m)));
  const Var other(TensorData::from_vec_shapevec(x.data.shape(), std::span<const double>(rest)));
  const Var below = relu(neg(sub(x, constant(margin))));  // max(0, margin - x)
  // A blend rather than a selection: an infinite or NaN score makes the term NaN on either label (0 x inf),
  // except +inf with a positive label, which stays +inf.
  return mean(add(mul(x, mask), mul(below, other)));
}

Var triplet_margin_loss(const Var& anchor, const Var& positive, const Var& negative, double margin, double p,
                        double eps) {
  const Var d_ap = pairwise_distance(anchor, positive, p, eps);
  const Var d_an = pairwise_distance(anchor, negative, p, eps);
  return mean(relu(add(sub(d_ap, d_an), constant(margin))));
}

Var nansum(const Var& x) {
  const NanMask m(x.data);
  return sum(masked_fill(x, m.mask, 0.0));
}

Var nanmean(const Var& x) {
  const NanMask m(x.data);
  return div(sum(masked_fill(x, m.mask, 0.0)), constant(static_cast<double>(m.kept)));
}

}  // namespace orlix_autograd
