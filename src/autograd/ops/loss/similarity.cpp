// Row-wise comparisons of two [N, D] operands (p-norm distance, cosine) and the cosine embedding loss.
#include <cmath>

#include "autograd/ops/loss/loss.hpp"
#include "autograd/ops/loss/loss_node.hpp"

namespace orlix_autograd {

using namespace loss;

namespace {

inline double sign0(double d) noexcept { return d > 0.0 ? 1.0 : (d < 0.0 ? -1.0 : 0.0); }

// dot, |a|^2 and |b|^2 of two rows, each summed from 0.0 in index order.
struct RowSums {
  double dot = 0.0, s1 = 0.0, s2 = 0.0;
  RowSums(const double* a, const double* b, u64 d) {
    for (u64 j = 0; j < d; ++j) {
      dot += a[j] * b[j];
      s1 += a[j] * a[j];
      s2 += b[j] * b[j];
    }
  }
  // sqrt(s2) sqrt(s1), floored to `floor` (a NaN product takes the floor too).
  double denom(double floor) const {
    const double p = std::sqrt(s2) * std::sqrt(s1);
    return p > floor ? p : floor;
  }
};

constexpr double kEmbeddingFloor = 1e-8;

inline double at_least(double v, double floor) { return v > floor ? v : floor; }

struct CosineEmbeddingRule {
  Values x1;
  Values x2;
  Values labels;
  double margin;
  u64 rows;
  u64 cols;
  ShapeVec shape;  // [N, D]
  double divisor() const { return static_cast<double>(rows); }
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t slot, double s, std::span<double> out) const {
    for (u64 i = 0; i < rows; ++i) {
      const double* a = x1.data() + i * cols;
      const double* b = x2.data() + i * cols;
      const RowSums r(a, b, cols);
      const double denom = r.denom(kEmbeddingFloor);
      const double c = r.dot / denom;
      double sign;
      if (labels[i] == 1.0) {
        sign = -1.0;
      } else if (c > margin) {
        sign = 1.0;
      } else {
        continue;
      }
      const double w = sign * s;
      double* o = out.data() + i * cols;
      if (slot == 0) {
        const double f = r.dot / at_least(r.s1, kEmbeddingFloor);
        for (u64 j = 0; j < cols; ++j) o[j] = ((b[j] - f * a[j]) * w) / denom;
      } else {
        const double t = r.dot / at_least(r.s2, kEmbeddingFloor);
        for (u64 j = 0; j < cols; ++j) o[j] = ((a[j] - t * b[j]) * w) / denom;
      }
    }
  }
};

// The rank-2 [N, D] operands of a row-wise comparison: identical shapes first, then the rank.
void check_rows(const Var& x1, const Var& x2, const char* same_shape, const char* two_axes) {
  if (!(x1.data.shape() == x2.data.shape())) unequal_shapes(same_shape, x1.data.shape(), x2.data.shape());
  if (x1.data.rank() != 2) unequal(two_axes, x1.data.rank(), 2);
}

Var record_rows(std::string_view name, Values result, const Var& x1, const Var& x2, Values f1, Values f2, u64 n,
                u64 d) {
  TensorData out = TensorData::from_vec_1d(n, std::span<const double>(result));
  return orlix::record_node<RowFactorPayload>(name, std::move(out), {&x1, &x2}, [&](const TensorData&) {
    return RowFactorPayload{ShapeVec{n, d}, std::move(f1), std::move(f2), n, d};
  });
}

}  // namespace

Var pairwise_distance(const Var& x1, const Var& x2, double p, double eps) {
  check_rows(x1, x2, "pairwise_distance requires x1 and x2 to have identical shapes",
             "pairwise_distance expects 2D [N, D] inputs");
  const u64 n = x1.data.shape()[0], d = x1.data.shape()[1];
  const Dense ad(x1.data), bd(x2.data);
  const std::span<const double> av = ad.first(n * d), bv = bd.first(n * d);
  const double q = 1.0 / p, p1 = -1.0 + p, q1 = -1.0 + q;
  Values result(n);
  Values factors(n * d);
  if (d == 0) {
    const double v = std::pow(0.0, q);
    for (u64 i = 0; i < n; ++i) result[i] = v;
  } else {
    Values diff(d);
    for (u64 i = 0; i < n; ++i) {
      double base = 0.0;
      for (u64 j = 0; j < d; ++j) {
        diff[j] = (av[i * d + j] - bv[i * d + j]) + eps;
        base += std::pow(std::fabs(diff[j]), p);
      }
      result[i] = std::pow(base, q);
      const double r = std::pow(base, q1);
      for (u64 j = 0; j < d; ++j) factors[i * d + j] = std::pow(std::fabs(diff[j]), p1) * r * sign0(diff[j]);
    }
  }
  return record_rows("pairwise_distance", std::move(result), x1, x2, std::move(factors), {}, n, d);
}

Var cosine_similarity(const Var& x1, const Var& x2, u64 dim, double eps) {
  check_rows(x1, x2, "cosine_similarity requires x1 and x2 to have identical shapes",
             "cosine_similarity expects 2D [N, D] inputs");
  if (dim != 1)
    unequal("cosine_similarity currently supports dim=1 (row contraction); got dim=" + std::to_string(dim), dim, 1);
  const u64 n = x1.data.shape()[0], d = x1.data.shape()[1];
  if (d == 0) fail("cosine_similarity requires D > 0; got D=0");
  const Dense ad(x1.data), bd(x2.data);
  const std::span<const double> av = ad.first(n * d), bv = bd.first(n * d);
  Values result(n), f1(n * d), f2(n * d);
  for (u64 i = 0; i < n; ++i) {
    const double* a = av.data() + i * d;
    const double* b = bv.data() + i * d;
    const RowSums r(a, b, d);
    const double denom = r.denom(eps);
    const double c = r.dot / denom;
    result[i] = c;
    for (u64 j = 0; j < d; ++j) {
      f1[i * d + j] = b[j] / denom - (a[j] * c) / r.s1;
      f2[i * d + j] = a[j] / denom - (b[j] * c) / r.s2;
    }
  }
  return record_rows("cosine_similarity", std::move(result), x1, x2, std::move(f1), std::move(f2), n, d);
}

Var cosine_embedding_loss(const Var& x1, const Var& x2, std::span<const double> y, double margin) {
  const ShapeVec& shape = x1.data.shape();
  const u64 n = extent(shape, 0);
  const u64 d = extent(shape, 1);
  // Rows of D values are read from the first two extents; an operand with more axes would be read only in part
  // and its gradient would not fit it.
  if (shape.size() != 2) unequal("cosine_embedding_loss expects 2D [N, D] inputs", shape.size(), 2);
  if (!(x2.data.shape() == shape))
    unequal_shapes("cosine_embedding_loss: x1 and x2 must have same shape", x2.data.shape(), shape);
  if (y.size() != n) unequal("cosine_embedding_loss: y must have length equal to batch size", y.size(), n);
  const Dense ad(x1.data), bd(x2.data);
  const std::span<const double> av = ad.first(n * d), bv = bd.first(n * d);
  double sum = 0.0;
  for (u64 i = 0; i < n; ++i) {
    const RowSums r(av.data() + i * d, bv.data() + i * d, d);
    const double c = d == 0 ? 0.0 : r.dot / r.denom(kEmbeddingFloor);
    double term;
    if (y[i] == 1.0) {
      term = 1.0 - c;
    } else {
      const double h = c - margin;
      term = h > 0.0 ? h : 0.0;
    }
    sum += term;
  }
  return record_loss<CosineEmbeddingRule>("cosine_embedding_loss", sum / static_cast<double>(n), {&x1, &x2}, [&] {
    return CosineEmbeddingRule{Values(av.begin(), av.end()), Values(bv.begin(), bv.end()), Values(y.begin(), y.end()),
                               margin, n, d, ShapeVec{n, d}};
  });
}

}  // namespace orlix_autograd
