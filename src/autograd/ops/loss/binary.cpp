// Binary cross-entropy over probabilities (clamped away from 0 and 1) and over logits (in a form that never
// overflows).
#include <cmath>

#include "autograd/ops/loss/loss.hpp"
#include "autograd/ops/loss/loss_node.hpp"

namespace orlix_autograd {

using namespace loss;

namespace {

struct BinaryCrossEntropyRule {
  ShapeVec shape;  // the prediction's
  Values clamped;  // p after the clamp
  Values targets;
  static constexpr bool kWritesEvery = true;
  double divisor() const { return static_cast<double>(clamped.size()); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t, double s, std::span<double> out) const {
    // Evaluated at the clamped value, so a prediction outside [eps, 1 - eps] still gets a gradient.
    for (std::size_t i = 0; i < clamped.size(); ++i) {
      const double p = clamped[i], y = targets[i];
      out[i] = ((1.0 - y) / (1.0 - p) + (0.0 - y / p)) * s;
    }
  }
};

struct BceWithLogitsRule {
  ShapeVec shape;
  Values factors;  // sigmoid(x) - y
  Values logits;
  static constexpr bool kWritesEvery = true;
  double divisor() const { return static_cast<double>(logits.size()); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t slot, double s, std::span<double> out) const {
    if (slot == 0) {
      for (std::size_t i = 0; i < factors.size(); ++i) out[i] = factors[i] * s;
    } else {
      for (std::size_t i = 0; i < logits.size(); ++i) out[i] = (0.0 - logits[i]) * s;
    }
  }
};

}  // namespace

Var binary_cross_entropy(const Var& pred, const Var& target, double eps) {
  extent(pred.data.shape(), 0);  // a prediction without axes has no first extent
  const u64 n = element_count(pred.data.shape());
  const Dense p(pred.data), t(target.data);
  const std::span<const double> pv = p.first(n), tv = t.first(n);
  Values clamped(n);
  const double hi = 1.0 - eps;
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) {
    const double x = pv[i], y = tv[i];
    const double q = x < eps ? eps : (hi < x ? hi : x);  // NaN stays NaN
    clamped[i] = q;
    sum += 0.0 - (std::log(1.0 - q) * (1.0 - y) + std::log(q) * y);
  }
  return record_loss<BinaryCrossEntropyRule>("binary_cross_entropy", sum / static_cast<double>(n), {&pred}, [&] {
    return BinaryCrossEntropyRule{pred.data.shape(), std::move(clamped), Values(tv.begin(), tv.end())};
  });
}

Var bce_with_logits(const Var& logits, const Var& target) {
  if (!(logits.data.shape() == target.data.shape()))
    unequal_shapes("bce_with_logits requires logits and target to have identical shapes", logits.data.shape(),
                   target.data.shape());
  const u64 n = element_count(logits.data.shape());
  if (n == 0) fail("bce_with_logits requires at least one element");
  const Dense l(logits.data), t(target.data);
  const std::span<const double> xv = l.first(n), yv = t.first(n);
  Values factors(n);
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) {
    const double x = xv[i], y = yv[i];
    const double sp = std::log(std::exp(-std::fabs(x)) + 1.0);
    double sig;
    if (x >= 0.0) {
      sig = 1.0 / (std::exp(-x) + 1.0);
    } else {
      const double e = std::exp(x);
      sig = e / (e + 1.0);
    }
    factors[i] = sig - y;
    sum += ((x > 0.0 ? x : 0.0) - x * y) + sp;
  }
  return record_loss<BceWithLogitsRule>("bce_with_logits", sum / static_cast<double>(n), {&logits, &target}, [&] {
    return BceWithLogitsRule{logits.data.shape(), std::move(factors), Values(xv.begin(), xv.end())};
  });
}

}  // namespace orlix_autograd
