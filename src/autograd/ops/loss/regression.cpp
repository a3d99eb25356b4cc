// Regression losses: L1, Huber and smooth L1. Each forward computes the differences in the pass that sums the
// terms and moves them into its rule, so the backward is one pass over the saved differences.
#include "autograd/ops/loss/loss.hpp"
#include "autograd/ops/loss/loss_node.hpp"

namespace orlix_autograd {

using namespace loss;

namespace {

// 1 for d > 0, -1 for d < 0, 0 for either zero and for NaN.
inline double sign0(double d) noexcept { return d > 0.0 ? 1.0 : (d < 0.0 ? -1.0 : 0.0); }
inline double magnitude(double d) noexcept { return d < 0.0 ? -d : d; }

struct L1Rule {
  ShapeVec shape;
  Values d;
  static constexpr bool kWritesEvery = true;
  double divisor() const { return static_cast<double>(d.size()); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t slot, double s, std::span<double> out) const {
    const double k = slot == 0 ? s : -s;  // the target's gradient is the prediction's negated
    for (std::size_t i = 0; i < d.size(); ++i) out[i] = sign0(d[i]) * k;
  }
};

struct HuberRule {
  ShapeVec shape;  // the prediction's
  Values d;
  double delta;
  static constexpr bool kWritesEvery = true;
  double divisor() const { return static_cast<double>(d.size()); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t, double s, std::span<double> out) const {
    for (std::size_t i = 0; i < d.size(); ++i) {
      const double v = d[i];
      // A NaN difference fails both comparisons of the second branch and becomes +delta.
      const double c = v < 0.0 ? (delta >= -v ? v : -delta) : (delta >= v ? v : delta);
      out[i] = c * s;
    }
  }
};

struct SmoothL1Rule {
  ShapeVec shape;
  Values d;
  double beta;
  static constexpr bool kWritesEvery = true;
  double divisor() const { return static_cast<double>(d.size()); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t slot, double s, std::span<double> out) const {
    const double r = 1.0 / beta;
    const double k = slot == 0 ? s : -s;
    for (std::size_t i = 0; i < d.size(); ++i) {
      const double v = d[i];
      out[i] = magnitude(v) < beta ? v * r * k : sign0(v) * k;
    }
  }
};

void require_same_shape(const char* text, const Var& a, const Var& b) {
  if (!(a.data.shape() == b.data.shape())) unequal_shapes(text, a.data.shape(), b.data.shape());
}

}  // namespace

Var l1_loss(const Var& pred, const Var& target) {
  require_same_shape("l1_loss requires pred and target to have identical shapes", pred, target);
  const u64 n = element_count(pred.data.shape());
  if (n == 0) fail("l1_loss requires at least one element");
  const Dense p(pred.data), t(target.data);
  const std::span<const double> pv = p.first(n), tv = t.first(n);
  Values d(n);
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) {
    d[i] = pv[i] - tv[i];
    sum += magnitude(d[i]);
  }
  return record_loss<L1Rule>("l1_loss", sum / static_cast<double>(n), {&pred, &target},
                             [&] { return L1Rule{pred.data.shape(), std::move(d)}; });
}

Var huber_loss(const Var& pred, const Var& target, double delta) {
  extent(pred.data.shape(), 0);  // a prediction without axes has no first extent
  const u64 n = element_count(pred.data.shape());
  const Dense p(pred.data), t(target.data);
  const std::span<const double> pv = p.first(n), tv = t.first(n);
  Values d(n);
  double sum = 0.0;
  const double half_delta_sq = (0.5 * delta) * delta;
  for (u64 i = 0; i < n; ++i) {
    const double v = pv[i] - tv[i];
    d[i] = v;
    const double a = magnitude(v);
    sum += a <= delta ? (v * 0.5) * v : delta * a - half_delta_sq;
  }
  return record_loss<HuberRule>("huber_loss", sum / static_cast<double>(n), {&pred},
                                [&] { return HuberRule{pred.data.shape(), std::move(d), delta}; });
}

Var smooth_l1_loss(const Var& pred, const Var& target, double beta) {
  require_same_shape("smooth_l1_loss requires pred and target to have identical shapes", pred, target);
  if (!(beta > 0.0)) fail("smooth_l1_loss requires beta > 0; got beta = 0 (would divide by zero)");
  const u64 n = element_count(pred.data.shape());
  if (n == 0) fail("smooth_l1_loss requires at least one element");
  const Dense p(pred.data), t(target.data);
  const std::span<const double> pv = p.first(n), tv = t.first(n);
  Values d(n);
  const double inv = 1.0 / beta;
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) {
    const double v = pv[i] - tv[i];
    d[i] = v;
    const double a = magnitude(v);
    sum += beta > a ? ((v * 0.5) * v) * inv : a - 0.5 * beta;
  }
  return record_loss<SmoothL1Rule>("smooth_l1_loss", sum / static_cast<double>(n), {&pred, &target},
                                   [&] { return SmoothL1Rule{pred.data.shape(), std::move(d), beta}; });
}

}  // namespace orlix_autograd
