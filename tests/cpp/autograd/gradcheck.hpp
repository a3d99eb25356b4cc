// The table-driven gradient check: every case's backward against a central finite difference of
// L = sum(w · f(inputs)), w a fixed random seed gradient, at one interior point, on dense inputs or on the same
// values held in non-dense views (ops_support::non_dense).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "autograd/grad_mode.hpp"
#include "ops_support.hpp"

namespace gradcheck {

using namespace ops_support;

struct Input {
  Shape shape;
  double lo;
  double hi;
  bool differentiable = true;
};

struct Case {
  std::string name;
  std::vector<Input> inputs;
  std::function<Var(const std::vector<Var>&)> f;
};

inline double weighted_sum(const TensorData& y, const Values& w) {
  const Values v = values(y);
  double s = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) s += v[i] * w[i];
  return s;
}

inline void check(const Case& c, bool dense, double tolerance = 2e-6) {
  SCOPED_TRACE(c.name + (dense ? " (dense)" : " (non-dense)"));
  std::vector<Values> points;
  std::vector<Var> leaves;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    const Input& in = c.inputs[i];
    points.push_back(sample(count(in.shape), in.lo, in.hi, 17 + 31 * i + c.name.size()));
    TensorData t = dense || in.shape.empty() ? tensor(in.shape, points.back()) : non_dense(in.shape, points.back());
    leaves.push_back(in.differentiable ? Var::leaf(std::move(t), true) : Var(std::move(t)));
  }
  const Var y = c.f(leaves);
  ASSERT_TRUE(y.requires_grad());
  const Values w = sample(y.data.numel(), -1.0, 1.0, 99);
  backward(y, tensor(shape_of(y.data), w));

  orlix::NoGradGuard no_grad;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    if (!c.inputs[i].differentiable) continue;
    const Values analytic = grad_values(leaves[i]);
    ASSERT_EQ(analytic.size(), points[i].size());
    for (std::size_t j = 0; j < points[i].size(); ++j) {
      auto at = [&](double delta) {
        std::vector<Var> args;
        for (std::size_t q = 0; q < c.inputs.size(); ++q) {
          Values v = points[q];
          if (q == i) v[j] += delta;
          args.emplace_back(tensor(c.inputs[q].shape, v));
        }
        return weighted_sum(c.f(args).data, w);
      };
      const double h = 1e-5 * std::max(1.0, std::fabs(points[i][j]));
      const double numeric = (at(h) - at(-h)) / (2 * h);
      EXPECT_NEAR(analytic[j], numeric, tolerance * (1.0 + std::fabs(numeric))) << "input " << i << " element " << j;
    }
  }
}

}  // namespace gradcheck
