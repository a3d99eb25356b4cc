// Likelihood losses: negative log-likelihood, cross-entropy over logits, Kullback-Leibler divergence and the
// Poisson negative log-likelihood of a log-rate.
#include <cmath>

#include "autograd/ops/loss/loss.hpp"
#include "autograd/ops/loss/loss_node.hpp"
#include "ops/detail/index_util.hpp"

namespace orlix_autograd {

using namespace loss;

namespace {

using Labels = std::vector<u64>;

// Every label names a class of its row; checked before any score is read, so a label can never select an
// element of another row or past the scores.
void check_labels(std::string_view what, std::span<const u64> labels, u64 classes) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] >= classes)
      fail(std::string(what) + ": target " + std::to_string(labels[i]) + " of row " + std::to_string(i) +
           " is out of bounds for " + std::to_string(classes) + " classes");
  }
}

struct NllRule {
  Labels targets;
  u64 rows;
  u64 classes;
  ShapeVec shape;  // [N, C]
  double divisor() const { return static_cast<double>(rows); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t, double s, std::span<double> out) const {
    const double v = -s;
    for (u64 i = 0; i < rows; ++i) out[i * classes + targets[i]] = v;  // assigned, not accumulated
  }
};

struct CrossEntropyRule {
  Labels targets;
  TensorData probabilities;  // [B, C] softmax of each row, dense
  u64 rows;
  u64 classes;
  ShapeVec shape;
  static constexpr bool kWritesEvery = true;
  double divisor() const { return static_cast<double>(rows); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t, double s, std::span<double> out) const {
    const u64 c_count = classes;
    const double* p = rows * classes == 0 ? nullptr : probabilities.as_slice().data();
    double* o = out.data();
    const u64* t = targets.data();
    for_rows(rows, c_count, [&](u64 start, u64 end) {
      for (u64 i = start; i < end; ++i) {
        const u64 base = i * c_count;
        for (u64 c = 0; c < c_count; ++c) o[base + c] = p[base + c] * s;
        o[base + t[i]] = (p[base + t[i]] - 1.0) * s;
      }
    });
  }
};

struct KlRule {
  Values target;
  ShapeVec shape;
  static constexpr bool kWritesEvery = true;
  double divisor() const { return static_cast<double>(target.size()); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t, double s, std::span<double> out) const {
    for (std::size_t i = 0; i < target.size(); ++i) out[i] = (0.0 - target[i]) * s;
  }
};

struct PoissonRule {
  ShapeVec shape;
  Values rate_factors;  // exp(x) - y
  Values inputs;        // x
  static constexpr bool kWritesEvery = true;
  double divisor() const { return static_cast<double>(inputs.size()); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t slot, double s, std::span<double> out) const {
    if (slot == 0) {
      for (std::size_t i = 0; i < rate_factors.size(); ++i) out[i] = rate_factors[i] * s;
    } else {
      for (std::size_t i = 0; i < inputs.size(); ++i) out[i] = (0.0 - inputs[i]) * s;
    }
  }
};

}  // namespace

Var nll_loss(const Var& log_probs, std::span<const u64> targets) {
  const ShapeVec& shape = log_probs.data.shape();
  const u64 n = extent(shape, 0);
  const u64 c = extent(shape, 1);
  // Scores of a higher rank would be read as their first N x C values, and their gradient would not fit them.
  if (shape.size() > 2) unequal("log_probs must be 2D matrix [batch_size, num_classes]", shape.size(), 2);
  if (targets.size() != n) unequal_plain(targets.size(), n);
  check_labels("nll_loss", targets, c);
  const Dense x(log_probs.data);
  const std::span<const double> v = x.first(n * c);
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) sum += 0.0 - v[i * c + targets[i]];
  return record_loss<NllRule>("nll_loss", sum / static_cast<double>(n), {&log_probs}, [&] {
    return NllRule{Labels(targets.begin(), targets.end()), n, c, ShapeVec{n, c}};
  });
}

Var cross_entropy_loss(const Var& logits, std::span<const u64> targets) {
  const ShapeVec& shape = logits.data.shape();
  if (shape.size() != 2) unequal("logits must be 2D matrix [batch_size, num_classes]", shape.size(), 2);
  const u64 b = shape[0], c = shape[1];
  if (targets.size() != b) unequal("targets length must match batch size", targets.size(), b);
  if (b > 0 && c == 0) index_failure(0, 0);  // a row without a first score
  for (u64 t : targets)
    if (t >= c) fail("target index out of bounds");
  const Dense x(logits.data);
  const std::span<const double> xv = x.first(b * c);
  // Left uninitialised: the rows below write every probability, each page first touched by the thread filling it.
  TensorData p = orlix_ops::detail::new_output(shape.span());
  Values row_loss(b);
  const double* xs = xv.data();
  double* ps = b * c == 0 ? nullptr : p.storage.make_mut().data();
  double* rl = row_loss.data();
  // Rows are independent: each writes its own probabilities and loss; the loss sum runs in row order below.
  for_rows(b, c, [&](u64 start, u64 end) {
    for (u64 j = start; j < end; ++j) {
      const double* row = xs + j * c;
      double* pr = ps + j * c;
      double m = row[0];
      for (u64 k = 1; k < c; ++k)
        if (row[k] > m) m = row[k];
      double s = 0.0;
      for (u64 k = 0; k < c; ++k) {
        const double e = std::exp(row[k] - m);
        pr[k] = e;
        s += e;
      }
      const double l = std::log(s);
      for (u64 k = 0; k < c; ++k) pr[k] = pr[k] / s;
      rl[j] = (m + l) - row[targets[j]];
    }
  });
  const double total = ordered_sum(row_loss);
  return record_loss<CrossEntropyRule>("cross_entropy_loss", total / static_cast<double>(b), {&logits}, [&] {
    return CrossEntropyRule{Labels(targets.begin(), targets.end()), std::move(p), b, c, ShapeVec{b, c}};
  });
}

Var kl_divergence(const Var& input, const Var& target) {
  const u64 n = element_count(input.data.shape());
  const u64 m = element_count(target.data.shape());
  if (m != n) unequal("input and target must have the same number of elements", m, n);
  if (!(target.data.shape() == input.data.shape()))
    unequal_shapes("input and target must have the same shape", target.data.shape(), input.data.shape());
  const Dense x(input.data), t(target.data);
  const std::span<const double> xv = x.first(n), tv = t.first(n);
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) {
    const double ti = tv[i];
    if (ti == 0.0) continue;
    sum += (std::log(ti) - xv[i]) * ti;
  }
  return record_loss<KlRule>("kl_divergence", sum / static_cast<double>(n), {&input},
                             [&] { return KlRule{Values(tv.begin(), tv.end()), input.data.shape()}; });
}

Var poisson_nll(const Var& input, const Var& target) {
  if (!(input.data.shape() == target.data.shape()))
    unequal_shapes("poisson_nll requires input and target to have identical shapes", input.data.shape(),
                   target.data.shape());
  const u64 n = element_count(input.data.shape());
  if (n == 0) fail("poisson_nll requires at least one element");
  const Dense x(input.data), t(target.data);
  const std::span<const double> xv = x.first(n), tv = t.first(n);
  Values a(n);
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) {
    const double e = std::exp(xv[i]);
    a[i] = e - tv[i];
    sum = (e - xv[i] * tv[i]) + sum;
  }
  return record_loss<PoissonRule>("poisson_nll", sum / static_cast<double>(n), {&input, &target},
                                  [&] { return PoissonRule{input.data.shape(), std::move(a), Values(xv.begin(), xv.end())}; });
}

}  // namespace orlix_autograd
