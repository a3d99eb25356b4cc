// Margin losses: the logistic soft margin, the multi-class and multi-label hinges, and the margin ranking loss.
#include <cmath>

#include "autograd/ops/loss/loss.hpp"
#include "autograd/ops/loss/loss_node.hpp"

namespace orlix_autograd {

using namespace loss;

namespace {

// A rule whose forward stored one finished factor list per input: gradient = factor x s.
struct FactorRule {
  ShapeVec shape;
  Values factors0;
  Values factors1;  // empty when the loss has one input
  double count;     // the mean's divisor (1 when the factors already carry it)
  static constexpr bool kWritesEvery = true;
  double divisor() const { return count; }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t slot, double s, std::span<double> out) const {
    const Values& f = slot == 0 ? factors0 : factors1;
    for (std::size_t i = 0; i < f.size(); ++i) out[i] = f[i] * s;
  }
};

struct MultiLabelMarginRule {
  Values scores;               // [N, C]
  std::vector<i64> target;     // N*C entries, negative ones skipped
  u64 rows;
  u64 classes;
  ShapeVec shape;
  double divisor() const { return static_cast<double>(rows * classes); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t, double s, std::span<double> out) const {
    const u64 c_count = classes;
    for (u64 i = 0; i < rows; ++i) {
      const u64 base = i * c_count;
      for (u64 k = 0; k < c_count; ++k) {
        const i64 c = target[base + k];
        if (c < 0) continue;
        const u64 idx = base + static_cast<u64>(c);
        for (u64 j = 0; j < c_count; ++j) {
          if (j == static_cast<u64>(c)) continue;
          if (scores[idx] - scores[base + j] < 1.0) {
            out[idx] -= s;
            out[base + j] += s;
          }
        }
      }
    }
  }
};

struct MarginRankingRule {
  ShapeVec shape1;
  ShapeVec shape2;
  Values target;
  Values active;
  static constexpr bool kWritesEvery = true;
  double divisor() const { return static_cast<double>(target.size()); }
  const ShapeVec& grad_shape(std::size_t slot) const { return slot == 0 ? shape1 : shape2; }
  void gradient(std::size_t slot, double s, std::span<double> out) const {
    for (std::size_t i = 0; i < target.size(); ++i)
      out[i] = slot == 0 ? ((0.0 - target[i]) * active[i]) * s : (target[i] * active[i]) * s;
  }
};

}  // namespace

Var soft_margin(const Var& input, const Var& target) {
  if (!(input.data.shape() == target.data.shape()))
    unequal_shapes("soft_margin requires input and target to have identical shapes", input.data.shape(),
                   target.data.shape());
  const u64 n = element_count(input.data.shape());
  if (n == 0) fail("soft_margin requires at least one element");
  const Dense xd(input.data), yd(target.data);
  const std::span<const double> xv = xd.first(n), yv = yd.first(n);
  Values a(n), b(n);
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) {
    const double x = xv[i], y = yv[i];
    const double xy = x * y;
    const double z = 0.0 - xy;
    const double sp = std::log(std::exp(0.0 - std::fabs(xy)) + 1.0);
    sum = (sum + (z > 0.0 ? z : 0.0)) + sp;
    double sig;
    if (z >= 0.0) {
      sig = 1.0 / (std::exp(0.0 - z) + 1.0);
    } else {
      const double e = std::exp(z);
      sig = e / (e + 1.0);
    }
    a[i] = (0.0 - y) * sig;
    b[i] = (0.0 - x) * sig;
  }
  return record_loss<FactorRule>("soft_margin", sum / static_cast<double>(n), {&input, &target}, [&] {
    return FactorRule{input.data.shape(), std::move(a), std::move(b), static_cast<double>(n)};
  });
}

Var multi_margin(const Var& x, std::span<const u64> targets, double p, double margin) {
  const ShapeVec& shape = x.data.shape();
  if (shape.size() != 2) unequal("multi_margin expects 2D [N, C] input", shape.size(), 2);
  const u64 n = shape[0], c = shape[1];
  if (targets.size() != n) unequal("targets length must match batch size", targets.size(), n);
  for (u64 t : targets)
    if (t >= c) fail("target index out of bounds");
  const Dense xd(x.data);
  const std::span<const double> xv = xd.first(n * c);
  const double inv = 1.0 / static_cast<double>(n * c);
  Values g(n * c);
  double total = 0.0;
  for (u64 i = 0; i < n; ++i) {
    const u64 y = targets[i];
    const double a = margin - xv[i * c + y];
    double row = 0.0;
    for (u64 j = 0; j < c; ++j) {
      if (j == y) continue;
      const double v = xv[i * c + j] + a;
      if (v > 0.0) {
        const double d = std::pow(v, p - 1.0) * p;
        g[i * c + j] = inv * d;
        total = total + std::pow(v, p);
        row = row + d;
      }
    }
    g[i * c + y] = (0.0 - row) * inv;
  }
  return record_loss<FactorRule>("multi_margin", inv * total, {&x},
                                 [&] { return FactorRule{ShapeVec{n, c}, std::move(g), {}, 1.0}; });
}

Var multi_label_margin_loss(const Var& x, std::span<const i64> target) {
  const ShapeVec& shape = x.data.shape();
  if (shape.size() != 2) unequal("x must be 2D [batch_size, num_classes]", shape.size(), 2);
  const u64 n = shape[0], c = shape[1];
  if (target.size() != n * c) unequal("target length must match N*C", target.size(), n * c);
  // Negative entries are skip markers; every other entry must name a class of its own sample.
  for (u64 i = 0; i < target.size(); ++i) {
    if (target[i] >= 0 && static_cast<u64>(target[i]) >= c)
      fail("multi_label_margin_loss: target entry " + std::to_string(target[i]) + " of sample " +
           std::to_string(i / c) + " is out of bounds for " + std::to_string(c) + " classes");
  }
  const Dense xd(x.data);
  const std::span<const double> xv = xd.first(n * c);
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) {
    const u64 base = i * c;
    for (u64 k = 0; k < c; ++k) {
      const i64 t = target[base + k];
      if (t < 0) continue;
      const double xt = xv[base + static_cast<u64>(t)];
      for (u64 j = 0; j < c; ++j) {
        if (j == static_cast<u64>(t)) continue;
        const double h = xv[base + j] - xt + 1.0;
        if (h > 0.0) sum += h;  // a NaN term counts 0
      }
    }
  }
  return record_loss<MultiLabelMarginRule>(
      "multi_label_margin_loss", sum / static_cast<double>(n * c), {&x}, [&] {
        return MultiLabelMarginRule{Values(xv.begin(), xv.end()), std::vector<i64>(target.begin(), target.end()), n,
                                    c, ShapeVec{n, c}};
      });
}

Var margin_ranking_loss(const Var& input1, const Var& input2, std::span<const double> target, double margin) {
  const u64 n = element_count(input1.data.shape());
  const u64 m = element_count(input2.data.shape());
  if (m != n) unequal("input1 and input2 must have the same number of elements", m, n);
  if (target.size() != n) unequal("target length must match input length", target.size(), n);
  const Dense ad(input1.data), bd(input2.data);
  const std::span<const double> av = ad.first(n), bv = bd.first(n);
  Values active(n);
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) {
    const double v = (0.0 - target[i]) * (av[i] - bv[i]) + margin;
    if (v > 0.0) {
      active[i] = 1.0;
      sum = sum + v;
    }
  }
  return record_loss<MarginRankingRule>(
      "margin_ranking_loss", sum / static_cast<double>(n), {&input1, &input2}, [&] {
        return MarginRankingRule{input1.data.shape(), input2.data.shape(), Values(target.begin(), target.end()),
                                 std::move(active)};
      });
}

}  // namespace orlix_autograd
