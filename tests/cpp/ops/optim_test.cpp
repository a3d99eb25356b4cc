// Optimiser updates: the worked examples bit for bit, every optimiser on flat and strided operands against a
// scalar reference of the same expressions (serial at 65,536 elements, split at 65,537), and the all-or-nothing
// checks of a step.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conv_test_support.hpp"
#include "failure_capture.hpp"
#include "ops/optim_kernels.hpp"

namespace {

using namespace nn_test;
using orlix_ops::OptimParam;

struct State {
  TensorData p, g, s0, s1;
  std::vector<OptimParam> params() { return {OptimParam{&p, &g, &s0, &s1}}; }
};

State scalar_state(double p, double g) {
  return {from_values({1}, {p}), from_values({1}, {g}), TensorData::zeros({1}), TensorData::zeros({1})};
}

double v0(const TensorData& t) { return values(t)[0]; }

TEST(Optim, WorkedExamplesBitForBit) {
  {  // SGD, momentum 0: v = g, p = 1 - 2 * 0.1.
    State s = scalar_state(1.0, 2.0);
    orlix_ops::sgd_update(s.params(), {0.0, 0.1});
    EXPECT_EQ(v0(s.s0), 2.0);
    EXPECT_EQ(v0(s.p), 1.0 - 2.0 * 0.1);
    EXPECT_EQ(v0(s.p), 0.8);
  }
  {  // SGD, momentum 0.9 twice with the same g: the second step moves p by lr * (0.9 g + g).
    State s = scalar_state(1.0, 2.0);
    orlix_ops::sgd_update(s.params(), {0.9, 0.1});
    const double p1 = v0(s.p);
    orlix_ops::sgd_update(s.params(), {0.9, 0.1});
    EXPECT_EQ(v0(s.p), p1 - ((2.0 * 0.9 + 2.0) * 0.1));
  }
  {  // Adam, first step: m = (1 - b1) g, v = (1 - b2) g g; a large g moves p by about lr.
    State s = scalar_state(0.5, 300.0);
    const double bc1 = orlix_ops::adam_bias_correction(0.9, 1), bc2 = orlix_ops::adam_bias_correction(0.999, 1);
    EXPECT_EQ(bc1, 1.0 - std::exp(std::log(0.9) * 1.0));
    orlix_ops::adam_update(s.params(), {0.9, 0.999, bc1, bc2, 1e-8, 0.01});
    const double m = (1.0 - 0.9) * 300.0 + 0.0 * 0.9, v = ((1.0 - 0.999) * 300.0) * 300.0 + 0.0 * 0.999;
    EXPECT_EQ(v0(s.s0), m);
    EXPECT_EQ(v0(s.s1), v);
    EXPECT_EQ(v0(s.p), 0.5 - (((m / bc1) * 0.01) / (std::sqrt(v / bc2) + 1e-8)));
    EXPECT_NEAR(v0(s.p), 0.49, 1e-9);
  }
  {  // AdamW with weight decay 0.01, lr 0.001 and g = 0: only the decay term moves p.
    State s = scalar_state(2.0, 0.0);
    orlix_ops::adamw_update(s.params(), {0.9, 1.0 - 0.9, 0.999, 1.0 - 0.999, orlix_ops::adam_bias_correction(0.9, 1),
                                         orlix_ops::adam_bias_correction(0.999, 1), 0.001, 1e-8, 0.01});
    EXPECT_EQ(v0(s.s0), 0.0);
    EXPECT_EQ(v0(s.s1), 0.0);
    EXPECT_EQ(v0(s.p), 2.0 - (0.001 * 0.01) * 2.0);
  }
  {  // AdaGrad from a zero sum: p moves by lr g / (|g| + eps); g = 0 changes nothing.
    State s = scalar_state(1.0, -3.0);
    orlix_ops::adagrad_update(s.params(), {0.1, 1e-10});
    EXPECT_EQ(v0(s.s0), 9.0);
    EXPECT_EQ(v0(s.p), 1.0 - ((-3.0 * 0.1) / (3.0 + 1e-10)));
    State z = scalar_state(1.0, 0.0);
    orlix_ops::adagrad_update(z.params(), {0.1, 1e-10});
    EXPECT_EQ(v0(z.p), 1.0);
    EXPECT_EQ(v0(z.s0), 0.0);
  }
  {  // RMSProp, alpha 0.99: the first square average is (1 - 0.99) g g.
    State s = scalar_state(1.0, 2.0);
    orlix_ops::rmsprop_update(s.params(), {0.99, 1e-8, 0.01});
    EXPECT_EQ(v0(s.s0), ((1.0 - 0.99) * 2.0) * 2.0);
    EXPECT_EQ(v0(s.p), 1.0 - ((2.0 * 0.01) / (std::sqrt(v0(s.s0)) + 1e-8)));
  }
  {  // A NaN gradient makes state and parameter NaN.
    State s = scalar_state(1.0, std::numeric_limits<double>::quiet_NaN());
    orlix_ops::adam_update(s.params(), {0.9, 0.999, 0.1, 0.001, 1e-8, 0.01});
    EXPECT_TRUE(std::isnan(v0(s.s0)) && std::isnan(v0(s.s1)) && std::isnan(v0(s.p)));
  }
}

// The expressions once more, element by element.
void reference(int which, std::vector<double>& p, const std::vector<double>& g, std::vector<double>& a,
               std::vector<double>& b) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    switch (which) {
      case 0: a[i] = (a[i] * 0.9) + g[i]; p[i] = p[i] - (a[i] * 0.01); break;
      case 1: a[i] = (g[i] * g[i]) + a[i]; p[i] = p[i] - ((g[i] * 0.01) / (std::sqrt(a[i]) + 1e-10)); break;
      case 2:
        a[i] = (((1.0 - 0.99) * g[i]) * g[i]) + (a[i] * 0.99);
        p[i] = p[i] - ((g[i] * 0.01) / (std::sqrt(a[i]) + 1e-8));
        break;
      default: {
        const double p0 = p[i];
        a[i] = ((1.0 - 0.9) * g[i]) + (a[i] * 0.9);
        b[i] = (((1.0 - 0.999) * g[i]) * g[i]) + (b[i] * 0.999);
        p[i] = p0 - (((a[i] / 0.19) * 0.01) / (std::sqrt(b[i] / 0.002) + 1e-8));
        if (which == 4) p[i] = p[i] - ((0.01 * 0.1) * p0);
      }
    }
  }
}

void apply(int which, std::vector<OptimParam> ps) {
  switch (which) {
    case 0: orlix_ops::sgd_update(ps, {0.9, 0.01}); break;
    case 1: orlix_ops::adagrad_update(ps, {0.01, 1e-10}); break;
    case 2: orlix_ops::rmsprop_update(ps, {0.99, 1e-8, 0.01}); break;
    case 3: orlix_ops::adam_update(ps, {0.9, 0.999, 0.19, 0.002, 1e-8, 0.01}); break;
    default: orlix_ops::adamw_update(ps, {0.9, 1.0 - 0.9, 0.999, 1.0 - 0.999, 0.19, 0.002, 0.01, 1e-8, 0.1}); break;
  }
}

TEST(Optim, EveryOptimiserOnEveryPathMatchesTheExpressions) {
  const char* names[] = {"SGD", "AdaGrad", "RMSProp", "Adam", "AdamW"};
  // 256 x 256 = 65,536 elements run serially, 65,537 split over the executor; the transposed parameter
  // takes the strided step kernels.
  struct Shape {
    ShapeVec shape;
    bool split;
  };
  const std::vector<Shape> shapes = {{{4, 3, 5}, false}, {{256, 256}, false}, {{65537}, true}, {{2, 3, 2, 2, 3, 2}, false}};
  for (int which = 0; which < 5; ++which)
    for (const auto& sh : shapes)
      for (bool strided : {false, true})
        for (bool shared : {false, true}) {
          SCOPED_TRACE(std::string(names[which]) + " " + orlix::format_list(sh.shape) + (strided ? " strided" : "") +
                       (shared ? " shared" : ""));
          TensorData p = random_tensor(sh.shape, 1), g = random_tensor(sh.shape, 2);
          TensorData a = random_tensor(sh.shape, 3), b = random_tensor(sh.shape, 4);
          // Square averages and sums must not be negative.
          auto pv = values(p), gv = values(g), av = values(a), bv = values(b);
          for (auto& x : av) x = std::fabs(x);
          for (auto& x : bv) x = std::fabs(x);
          a = from_values(sh.shape, av);
          b = from_values(sh.shape, bv);
          if (strided) {
            p = strided_copy(p);
            a = strided_copy(a);
            b = strided_copy(b);  // the gradient stays dense: operands of mixed layouts
          }
          // A parameter whose buffer is shared is written to a buffer of its own; the other holder keeps the
          // old values.
          std::optional<TensorData> alias;
          if (shared) alias = p;
          const std::uint64_t before = executor_completed();
          apply(which, {OptimParam{&p, &g, &a, &b}});
          if (sh.split) { EXPECT_TRUE(executor_ran_tasks_since(before)); }
          if (shared) {
            expect_bits_equal(values(*alias), pv);
            EXPECT_FALSE(p.storage.shares_buffer_with(alias->storage));
          }
          reference(which, pv, gv, av, bv);
          expect_bits_equal(values(p), pv);
          expect_bits_equal(values(a), av);
          if (which >= 3) expect_bits_equal(values(b), bv);
        }
}

TEST(Optim, ParametersOfEverySizeAndLayoutInOneParallelPass) {
  // One parameter above the split threshold sends every parameter through one parallel pass over blocks; each
  // must still get exactly its own update (no block crossing into a neighbour, none missed).
  const std::vector<ShapeVec> shapes = {{3}, {70001}, {40, 500}, {0}, {9000}, {1}};
  for (int which = 0; which < 5; ++which) {
    SCOPED_TRACE(which);
    std::vector<TensorData> p, g, a, b;
    std::vector<std::vector<double>> pv, gv, av, bv;
    std::vector<std::pair<TensorData, std::vector<double>>> aliases;  // other holders and their values
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      const auto seed = static_cast<std::uint64_t>(10 * k);
      p.push_back(random_tensor(shapes[k], seed + 1));
      g.push_back(random_tensor(shapes[k], seed + 2));
      pv.push_back(values(p.back()));
      gv.push_back(values(g.back()));
      av.push_back(std::vector<double>(pv.back().size(), 0.5));
      bv.push_back(std::vector<double>(pv.back().size(), 0.25));
      a.push_back(from_values(shapes[k], av.back()));
      b.push_back(from_values(shapes[k], bv.back()));
      if (k == 2) p.back() = strided_copy(p.back());
      if (k % 2 == 0) aliases.emplace_back(p.back(), pv.back());
    }
    std::vector<OptimParam> ps;
    for (std::size_t k = 0; k < shapes.size(); ++k) ps.push_back({&p[k], &g[k], &a[k], &b[k]});
    apply(which, ps);
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      reference(which, pv[k], gv[k], av[k], bv[k]);
      expect_bits_equal(values(p[k]), pv[k]);
      expect_bits_equal(values(a[k]), av[k]);
    }
    for (const auto& [t, v] : aliases) expect_bits_equal(values(t), v);
  }
}

TEST(Optim, AParameterListedTwiceIsUpdatedTwiceInTurn) {
  // The same operands twice in one call (a large parameter, so the step is parallel): the two updates must not
  // run at the same time over the same buffers; the result is that of two updates one after the other.
  for (int which = 0; which < 5; ++which) {
    SCOPED_TRACE(which);
    for (bool shared : {false, true}) {
      TensorData p = random_tensor({70001}, 1), g = random_tensor({70001}, 2);
      TensorData a = TensorData::zeros({70001}), b = TensorData::zeros({70001});
      auto pv = values(p), gv = values(g), av = values(a), bv = values(b);
      std::optional<TensorData> alias;
      if (shared) alias = p;
      apply(which, {OptimParam{&p, &g, &a, &b}, OptimParam{&p, &g, &a, &b}});
      if (shared) expect_bits_equal(values(*alias), pv);  // the other holder keeps the old values
      reference(which, pv, gv, av, bv);
      reference(which, pv, gv, av, bv);
      expect_bits_equal(values(p), pv);
      expect_bits_equal(values(a), av);
    }
  }
}

TEST(Optim, AdamwWithoutDecayEqualsAdam) {
  TensorData p1 = random_tensor({50}, 1), g = random_tensor({50}, 2);
  TensorData p2 = from_values({50}, values(p1));  // an independent copy
  TensorData m1 = TensorData::zeros({50}), v1 = TensorData::zeros({50}), m2 = TensorData::zeros({50}),
             v2 = TensorData::zeros({50});
  for (std::uint64_t t = 1; t <= 3; ++t) {
    const double bc1 = orlix_ops::adam_bias_correction(0.9, t), bc2 = orlix_ops::adam_bias_correction(0.999, t);
    orlix_ops::adam_update(std::vector<OptimParam>{{&p1, &g, &m1, &v1}}, {0.9, 0.999, bc1, bc2, 1e-8, 0.001});
    orlix_ops::adamw_update(std::vector<OptimParam>{{&p2, &g, &m2, &v2}},
                            {0.9, 1.0 - 0.9, 0.999, 1.0 - 0.999, bc1, bc2, 0.001, 1e-8, 0.0});
  }
  expect_bits_equal(values(p2), values(p1));
}

TEST(Optim, AFailedStepChangesNothing) {
  TensorData p1 = from_values({3}, {1, 2, 3}), g1 = from_values({3}, {1, 1, 1}), v1 = TensorData::zeros({3});
  TensorData p2 = from_values({2}, {1, 2}), g2 = from_values({3}, {1, 1, 1}), v2 = TensorData::zeros({2});
  TensorData unused = TensorData::zeros({2});
  std::vector<OptimParam> ps = {{&p1, &g1, &v1, nullptr}, {&p2, &g2, &v2, nullptr}};
  EXPECT_EQ(failure_text([&] { orlix_ops::sgd_update(ps, {0.0, 0.5}); }),
            "assertion `left == right` failed\n  left: 2\n right: 3");
  EXPECT_EQ(values(p1), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(values(v1), std::vector<double>(3, 0.0));
  // A state of the wrong size fails the same way, the parameter's count on the left.
  TensorData v_bad = TensorData::zeros({4});
  std::vector<OptimParam> ps2 = {{&p1, &g1, &v1, nullptr}, {&p2, &unused, &v_bad, nullptr}};
  EXPECT_EQ(failure_text([&] { orlix_ops::sgd_update(ps2, {0.0, 0.5}); }),
            "assertion `left == right` failed\n  left: 2\n right: 4");
  EXPECT_EQ(values(p1), (std::vector<double>{1, 2, 3}));
}

TEST(Optim, SkipsParametersWithoutGradientAndWritesPrivately) {
  TensorData p = from_values({2}, {1, 2}), g = from_values({2}, {1, 1}), v = TensorData::zeros({2});
  TensorData p_alias = p;  // another holder of the parameter's buffer
  TensorData frozen = from_values({1}, {7}), frozen_v = TensorData::zeros({1});
  std::vector<OptimParam> ps = {{&frozen, nullptr, &frozen_v, nullptr}, {&p, &g, &v, nullptr}};
  orlix_ops::sgd_update(ps, {0.0, 0.5});
  EXPECT_EQ(values(p), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(values(p_alias), (std::vector<double>{1, 2}));
  EXPECT_EQ(values(frozen), std::vector<double>{7});
}

}  // namespace
