// Losses and NaN-aware reductions made of recorded steps: each step records its own node under its own rule, so
// the graph of the result is the chain of those nodes and no loss node of its own.
#include <cmath>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/loss/loss.hpp"
#include "autograd/ops/loss/loss_node.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "autograd/ops/select.hpp"
#include "autograd/ops/unary.hpp"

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
    const std::span<const double> v = x.as_slice();
    Values m(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const bool nan = v[i] != v[i];
      m[i] = nan ? 1.0 : 0.0;
      kept += nan ? 0 : 1;
    }
    mask = TensorData::from_vec_shapevec(x.shape(), std::span<const double>(m));
  }
};

}  // namespace

Var mse_loss(const Var& pred, const Var& target) {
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
  Values m(n);
  for (u64 i = 0; i < n; ++i) m[i] = target[i] > 0.0 ? 1.0 : 0.0;
  const Var mask(TensorData::from_vec_shapevec(x.data.shape(), std::span<const double>(m)));
  const Var below = relu(neg(sub(x, constant(margin))));  // max(0, margin - x)
  return mean(where_cond(mask, x, below));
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
