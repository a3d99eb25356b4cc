// The normalisation cores: the batch-normalisation record and its running statistics, the row normalisations and
// their caches. Values against the Python tests' numpy references live in tests/python/test_nn_norm.py; here the
// record-level behaviour that Python cannot reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "autograd/backward.hpp"
#include "autograd/grad_mode.hpp"
#include "autograd/ops/detail/views.hpp"
#include "autograd/ops/nn/normalization.hpp"
#include "failure_capture.hpp"
#include "nn/normalization/affine_norm.hpp"
#include "nn/normalization/batchnorm.hpp"
#include "nn/normalization/groupnorm.hpp"
#include "nn/normalization/layernorm.hpp"
#include "ops/norm_kernels.hpp"
#include "tensor_values.hpp"

namespace {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
using orlix_test::bits;
using orlix_test::values;

Var input(ShapeVec shape, std::vector<double> data, bool requires_grad = false) {
  return Var::leaf(TensorData::from_vec_shapevec(std::move(shape), data), requires_grad);
}

orlix_nn::BatchNormCore core(std::uint64_t c, double eps, double momentum) {
  return orlix_nn::BatchNormCore::from_parameters(c, Var::leaf(TensorData::ones_1d(c), true),
                                                  Var::leaf(TensorData::zeros_1d(c), true), eps, momentum,
                                                  TensorData::zeros_1d(c), TensorData::ones_1d(c));
}

TEST(BatchNormCore, ConstructionKeepsTheFloatSteps) {
  const orlix_nn::BatchNormCore c = core(3, 1e-5, 0.7);
  EXPECT_EQ(values(c.one_minus_momentum_scalar), (std::vector<double>{1.0 - 0.7}));
  EXPECT_EQ(values(c.ones_row), (std::vector<double>(3, 1.0)));
  EXPECT_EQ(c.ones_row.shape(), (ShapeVec{1, 3}));
  EXPECT_TRUE(c.training);
  EXPECT_FALSE(*c.batch_count_cache.try_read().value());
}

TEST(BatchNormCore, TrainingWorkedExampleAndCallerTensorsUntouched) {
  // [[[1, 3]], [[5, 7]]]: mean 4, biased variance 5, unbiased 20/3.
  TensorData caller_mean = TensorData::zeros_1d(1);
  TensorData caller_var = TensorData::ones_1d(1);
  const orlix_nn::BatchNormCore c = orlix_nn::BatchNormCore::from_parameters(
      1, Var::leaf(TensorData::ones_1d(1), true), Var::leaf(TensorData::zeros_1d(1), true), 0.0, 0.1, caller_mean,
      caller_var);
  const Var x = input({2, 1, 2}, {1, 3, 5, 7}, true);
  const Var y = c.forward_ncl(x);
  const double r = 1.0 / std::sqrt(5.0);
  EXPECT_EQ(values(y.data), (std::vector<double>{-3 * r, -1 * r, 1 * r, 3 * r}));
  EXPECT_EQ(y.grad_fn->name(), "batchnorm1d");
  EXPECT_EQ(values(*c.running_mean.read("mean")), (std::vector<double>{0.4}));
  EXPECT_EQ(values(*c.running_var.read("var")), (std::vector<double>{0.9 + (5.0 * (4.0 / 3.0)) * 0.1}));
  EXPECT_EQ(values(caller_mean), (std::vector<double>{0.0}));
  EXPECT_EQ(values(caller_var), (std::vector<double>{1.0}));
  // The memo holds this row count's constants.
  const auto memo = c.batch_count_cache.read("memo");
  ASSERT_TRUE(*memo);
  EXPECT_EQ((*memo)->rows, 4u);
  EXPECT_EQ(values((*memo)->bessel_scalar), (std::vector<double>{4.0 / 3.0}));
}

TEST(BatchNormCore, HeldRunningStatisticsFailInsteadOfSkippingTheUpdate) {
  for (int held = 0; held < 2; ++held) {
    const orlix_nn::BatchNormCore c = core(2, 1e-5, 0.1);
    const Var x = input({2, 2, 1, 1}, {1, 2, 3, 4});
    {
      auto guard = held == 0 ? c.running_mean.try_read() : c.running_var.try_read();
      const std::string text = failure_text([&] { c.forward_2d(x); });
      EXPECT_EQ(text.rfind("Already borrowed: ", 0), 0u) << text;
    }
    // Neither statistic moved.
    EXPECT_EQ(values(*c.running_mean.read("mean")), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(values(*c.running_var.read("var")), (std::vector<double>{1.0, 1.0}));
    // Evaluation mode only reads them: a shared holder is fine, a writer is refused.
    orlix_nn::BatchNormCore e = core(2, 1e-5, 0.1);
    e.training = false;
    auto reader = e.running_var.try_read();
    EXPECT_NO_THROW(e.forward_2d(x));
    reader.reset();
    auto writer = e.running_mean.try_write();
    EXPECT_EQ(failure_text([&] { e.forward_2d(x); }).rfind("Already mutably borrowed: ", 0), 0u);
  }
}

TEST(BatchNormCore, AFailingUpdateStoresNeitherStatistic) {
  // A running variance of another length (a value replaced behind the layer's back): the mean update would
  // succeed, the variance update fails, and both keep their values.
  orlix_nn::BatchNormCore c = orlix_nn::BatchNormCore::from_parameters(
      2, Var::leaf(TensorData::ones_1d(2), true), Var::leaf(TensorData::zeros_1d(2), true), 1e-5, 0.1,
      TensorData::zeros_1d(2), TensorData::ones_1d(3));
  const std::string text = failure_text([&] { c.forward_ncl(input({2, 2, 1}, {1, 2, 3, 4})); });
  EXPECT_NE(text.find("Incompatible shapes for in-place operation"), std::string::npos) << text;
  EXPECT_EQ(values(*c.running_mean.read("mean")), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(values(*c.running_var.read("var")), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(BatchNormCore, EvaluationRecordsNothingAndNoGradStillUpdates) {
  orlix_nn::BatchNormCore c = core(2, 1e-5, 0.1);
  c.training = false;
  const Var x = input({3, 2}, {1, 2, 3, 4, 5, 7}, true);
  const Var y = c.forward_1d(x);
  EXPECT_FALSE(y.requires_grad());
  EXPECT_FALSE(y.grad_fn);
  EXPECT_EQ(values(*c.running_mean.read("mean")), (std::vector<double>{0.0, 0.0}));
  c.training = true;
  {
    orlix::NoGradGuard quiet;
    const Var z = c.forward_1d(x);
    EXPECT_FALSE(z.requires_grad());
  }
  EXPECT_EQ(values(*c.running_mean.read("mean")),
            (std::vector<double>{0.0 * (1.0 - 0.1) + 3.0 * 0.1, 0.0 * (1.0 - 0.1) + (13.0 / 3.0) * 0.1}));
}

TEST(BatchNormCore, RankFailures) {
  const orlix_nn::BatchNormCore c = core(3, 1e-5, 0.1);
  EXPECT_EQ(failure_text([&] { c.forward_2d(input({1, 3, 2}, std::vector<double>(6, 1.0))); }),
            "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(failure_text([&] { c.forward_3d(input({1, 3, 1, 2}, std::vector<double>(6, 1.0))); }),
            "index out of bounds: the len is 4 but the index is 4");
  EXPECT_EQ(failure_text([&] { c.forward_1d(input({3}, std::vector<double>(3, 1.0))); }),
            "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(failure_text([&] { c.forward_2d(input({1, 3, 1, 2, 1}, std::vector<double>(6, 1.0))); })
                .rfind("orlix-zuna permute validation failed", 0),
            0u);
}

TEST(RowNormalisation, OnesColumnIsReusedPerRowCountAndStaysOnes) {
  const orlix_nn::LayerNorm ln = orlix_nn::LayerNorm::make(2, 0.0);
  const Var x4 = input({4, 2}, {1, 3, 2, 6, 0, 1, 5, 4});
  const std::vector<double> first = values(ln.forward(x4).data);
  const TensorData* cached = nullptr;
  {
    auto slot = ln.ones_cache.try_read();
    ASSERT_TRUE(slot && **slot);
    EXPECT_EQ((**slot)->first, 4u);
    cached = &(**slot)->second;
    EXPECT_EQ(values(*cached), (std::vector<double>(4, 1.0)));
  }
  EXPECT_EQ(values(ln.forward(x4).data), first);
  EXPECT_EQ(values(ln.forward(input({3, 2}, {1, 3, 2, 6, 0, 1})).data),
            values(orlix_nn::LayerNorm::make(2, 0.0).forward(input({3, 2}, {1, 3, 2, 6, 0, 1})).data));
  EXPECT_EQ((*ln.ones_cache.try_read().value())->first, 3u);
  EXPECT_EQ(first[0], -1.0);
  EXPECT_EQ(first[1], 1.0);
}

TEST(RowNormalisation, RowConstantsAreKeyedByWidthOnly) {
  std::optional<orlix_nn::RowLayerNorm> slot;
  orlix_nn::RowLayerNorm::ensure(slot, 4, 1e-5);
  orlix_nn::RowLayerNorm::ensure(slot, 4, 0.5);
  EXPECT_EQ(values(slot->eps_scalar), (std::vector<double>{1e-5}));  // another eps keeps the record
  orlix_nn::RowLayerNorm::ensure(slot, 3, 0.5);
  EXPECT_EQ(slot->width, 3u);
  EXPECT_EQ(values(slot->eps_scalar), (std::vector<double>{0.5}));
  EXPECT_FALSE(slot->unit_weight.requires_grad());
  EXPECT_EQ(values(slot->width_scalar), (std::vector<double>{3.0}));
}

// ---- the fused passes against the steps they stand for --------------------------------------------------------
//
// Every case runs twice on the same dense values: through the fused passes and, with them switched off, through
// the whole-tensor steps. Outputs, running statistics and every gradient must agree to the bit.

std::vector<double> sample(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = u(gen) * (i % 7 == 0 ? 1e3 : 1.0);
  if (n > 3) v[3] = -0.0;
  return v;
}

// Runs `f` with the fused passes on and then off; returns both results.
template <class F>
auto both_ways(const F& f) {
  struct Restore {
    ~Restore() { orlix_ops::set_fused_norm_passes(true); }
  } restore;
  auto fused = f();
  orlix_ops::set_fused_norm_passes(false);
  auto steps = f();
  return std::pair(std::move(fused), std::move(steps));
}

Var param(std::uint64_t c, std::uint64_t seed) { return Var::leaf(TensorData::from_vec({c}, sample(c, seed)), true); }

using Bits = std::vector<std::vector<std::uint64_t>>;

// Upstream gradients of three kinds: with a -0.0 (which a gradient slot turns into +0.0), with none, and with a
// signalling NaN in the last quarter (which a slot turns quiet): a slot may share an upstream buffer only when
// neither is present, and may take a fresh one as it is only when its values are already 0.0 + v.
std::vector<std::pair<std::string, std::vector<double>>> seed_kinds(std::size_t n, std::uint64_t seed) {
  std::vector<double> with_neg_zero = sample(n, seed), plain = with_neg_zero;
  for (double& v : plain)
    if (v == 0.0) v = 0.25;
  std::vector<double> signalling = plain;
  signalling[n * 3 / 4] = std::numeric_limits<double>::signaling_NaN();
  return {{"-0.0", with_neg_zero}, {"plain", plain}, {"sNaN", signalling}};
}

// The gradient slots of every input of the nodes along the first-input chain from `y` (intermediate values
// included), in chain order.
void push_chain_grads(const Var& y, Bits& r) {
  for (const orlix::Node* node = y.grad_fn.get(); node != nullptr;
       node = node->inputs().empty() ? nullptr : node->inputs()[0].grad_fn.get())
    for (const Var& in : node->inputs())
      if (in.grad) r.push_back(bits(values(in.grad->snapshot())));
}

TEST(FusedNormPasses, BatchNormGivesTheBitsOfTheSteps) {
  const std::vector<std::pair<int, ShapeVec>> cases = {
      {1, {3, 5, 7}}, {1, {4, 9}}, {2, {2, 11, 3, 5}}, {2, {1, 2, 1, 1}}, {3, {2, 3, 2, 3, 4}}, {2, {3, 17, 6, 7}}};
  std::uint64_t seed = 10;
  for (const auto& [spatial, shape] : cases) {
    std::uint64_t count = 1;
    for (std::uint64_t e : shape) count *= e;
    const TensorData x = TensorData::from_vec_shapevec(shape, sample(count, ++seed));
    const TensorData g = TensorData::from_vec_shapevec(shape, sample(count, ++seed));
    const std::uint64_t c = shape[1];
    for (bool training : {true, false}) {
      const auto [fused, steps] = both_ways([&] {
        orlix_nn::BatchNormCore core = orlix_nn::BatchNormCore::from_parameters(
            c, param(c, 1), param(c, 2), 1e-3, 0.3, TensorData::from_vec({c}, sample(c, 3)),
            TensorData::from_vec({c}, std::vector<double>(c, 2.5)));
        core.training = training;
        const Var input = Var::leaf(x, true);
        const Var y = spatial == 1   ? core.forward_1d(input)
                      : spatial == 2 ? core.forward_2d(input)
                                     : core.forward_3d(input);
        Bits r{bits(values(y.data)), bits(values(*core.running_mean.read("mean"))),
               bits(values(*core.running_var.read("var")))};
        if (training) {
          orlix::backward_with_seed(y, g);
          for (const Var* v : {&input, static_cast<const Var*>(&core.weight), static_cast<const Var*>(&core.bias)})
            r.push_back(bits(values(v->grad->snapshot())));
          // A second pass with the seed as a strided view takes the steps in the node whatever the forward kept,
          // and adds the same gradients again.
          if (shape.size() > 2) {
            std::vector<std::uint64_t> order(shape.size());
            for (std::size_t a = 0; a < order.size(); ++a) order[a] = order.size() - 1 - a;
            const TensorData reversed = orlix_autograd::detail::permuted_view(g, order).contiguous();
            orlix::backward_with_seed(y, orlix_autograd::detail::permuted_view(reversed, order));
            r.push_back(bits(values(input.grad->snapshot())));
            r.push_back(bits(values(core.weight.grad->snapshot())));
          }
        }
        return r;
      });
      EXPECT_EQ(fused, steps) << "rank " << shape.size() << " training " << training;
    }
  }
}

TEST(FusedNormPasses, LayerAndGroupNormGiveTheBitsOfTheSteps) {
  const std::vector<ShapeVec> shapes = {{5, 7}, {1, 3}, {33, 2}, {64, 300}, {3, 1}, {300, 260}};
  std::uint64_t seed = 40;
  for (const ShapeVec& shape : shapes) {
    const TensorData x = TensorData::from_vec_shapevec(shape, sample(shape[0] * shape[1], ++seed));
    // The last row of the seed all -0.0: some of its input gradients are -0.0, which the input's slot holds as +0.0.
    std::vector<double> g_values = sample(shape[0] * shape[1], ++seed);
    std::fill(g_values.end() - static_cast<std::ptrdiff_t>(shape[1]), g_values.end(), -0.0);
    const TensorData g = TensorData::from_vec_shapevec(shape, g_values);
    const auto [fused, steps] = both_ways([&] {
      const orlix_nn::LayerNorm ln = orlix_nn::LayerNorm::from_parameters(param(shape[1], 5), param(shape[1], 6), 1e-4);
      const Var input = Var::leaf(x, true);
      const Var y = ln.forward(input);
      orlix::backward_with_seed(y, g);
      Bits r{bits(values(y.data)), bits(values(input.grad->snapshot())), bits(values(ln.weight.grad->snapshot())),
             bits(values(ln.bias.grad->snapshot()))};
      // A second pass adds into the gradients the first one left.
      orlix::backward_with_seed(y, g);
      r.push_back(bits(values(input.grad->snapshot())));
      return r;
    });
    EXPECT_EQ(fused, steps) << shape[0] << "x" << shape[1];
  }
  // Rows of a group normalisation (N·G rows of (C/G)·S values), the affine steps after them recorded as well: four
  // groups, one channel per group (instance normalisation), two, ranks 2 to 4 (a rank-2 input with rows of one
  // value, which the layernorm's fused passes leave to its steps); the larger shapes take the parallel passes.
  const std::vector<std::pair<ShapeVec, std::uint64_t>> group_cases = {
      {{3, 8, 4, 5}, 4}, {{2, 8, 80, 60}, 4}, {{2, 8, 80, 60}, 8}, {{3, 8, 7}, 2}, {{5, 8}, 4}, {{5, 8}, 8}};
  for (const auto& [gshape, groups] : group_cases) {
    std::uint64_t count = 1;
    for (std::uint64_t e : gshape) count *= e;
    const TensorData gx = TensorData::from_vec_shapevec(gshape, sample(count, 77));
    // Each of input, weight and bias with and without gradients (the add may form the multiply's gradients for
    // whichever of its operands want them).
    for (const auto& [kind, seed_values] : seed_kinds(count, 78)) {
      for (const auto& [x_grad, w_grad, b_grad] : {std::tuple{true, true, true}, std::tuple{false, true, false},
                                                   std::tuple{true, false, false}, std::tuple{false, false, true}}) {
        const TensorData g = TensorData::from_vec_shapevec(gshape, seed_values);
        const auto [fused, steps] = both_ways([&] {
          const orlix_nn::AffineNormCore core = orlix_nn::AffineNormCore::with_parameters(
              Var::leaf(TensorData::from_vec({8}, sample(8, 7)), w_grad),
              Var::leaf(TensorData::from_vec({8}, sample(8, 8)), b_grad), 8, 1e-5);
          const Var input = Var::leaf(gx, x_grad);
          const Var y = core.normalize_folded(input, gshape[0] * groups, count / (gshape[0] * groups));
          // The recorded chain: reshape to rows, layernorm, reshape back, mul, add.
          std::vector<std::string> chain;
          for (const orlix::Node* node = y.grad_fn.get(); node != nullptr;
               node = node->inputs().empty() ? nullptr : node->inputs()[0].grad_fn.get())
            chain.emplace_back(node->name());
          if (x_grad) {
            EXPECT_EQ(chain, (std::vector<std::string>{"add", "mul", "reshape", "layernorm", "reshape"}));
          }
          const std::vector<const Var*> leaves{&input, &core.weight, &core.bias};
          const auto push_leaf_grads = [&](Bits& r) {
            for (const Var* v : leaves)
              if (v->requires_grad()) r.push_back(bits(values(v->grad->snapshot())));
          };
          orlix::backward_with_seed(y, g);
          Bits r{bits(values(y.data))};
          push_leaf_grads(r);
          push_chain_grads(y, r);
          // A second pass adds into what the first left; a third seeds a strided view.
          orlix::backward_with_seed(y, g);
          push_leaf_grads(r);
          std::vector<std::uint64_t> order(gshape.size());
          for (std::size_t a = 0; a < order.size(); ++a) order[a] = order.size() - 1 - a;
          const TensorData reversed = orlix_autograd::detail::permuted_view(g, order).contiguous();
          orlix::backward_with_seed(y, orlix_autograd::detail::permuted_view(reversed, order));
          push_leaf_grads(r);
          push_chain_grads(y, r);
          return r;
        });
        EXPECT_EQ(fused, steps) << "rank " << gshape.size() << " groups " << groups << " seed " << kind << " grads "
                                << x_grad << w_grad << b_grad;
      }
    }
  }
  const ShapeVec shape{3, 8, 4, 5};
  const TensorData x = TensorData::from_vec_shapevec(shape, sample(480, 77));
  // Without recording the chain is one pass per row; rows of whole channels of groups and of instances.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> foldings = {{3 * 4, 2 * 20}, {3 * 8, 20}, {3, 160}};
  for (const auto& [rows, width] : foldings) {
    const auto [quiet_fused, quiet_steps] = both_ways([&] {
      orlix::NoGradGuard quiet;
      const orlix_nn::AffineNormCore core =
          orlix_nn::AffineNormCore::with_parameters(param(8, 7), param(8, 8), 8, 1e-5);
      return bits(values(core.normalize_folded(Var::leaf(x, true), rows, width).data));
    });
    EXPECT_EQ(quiet_fused, quiet_steps) << rows << " rows";
  }
}

// A recorded group norm keeps no copy of its rows' output or of the product (those values of the graph share the
// result's buffer): a backward that reads the rows' output forms it again. The fused forward runs with a fused
// backward and with the passes switched off in between (every node then takes its operator steps, the multiply
// reading its value operand through the general product); the first pass seeds the result's own buffer. Each
// leaf's gradient and the chain's slots must match the steps throughout.
TEST(FusedNormPasses, GroupNormBackwardFormsTheValuesItDidNotKeep) {
  const ShapeVec shape{3, 8, 4, 5};
  const TensorData x = TensorData::from_vec_shapevec(shape, sample(480, 31));
  const TensorData g = TensorData::from_vec_shapevec(shape, sample(480, 32));
  // A bias without -0.0, so the result holds none either and the fused backward may take its one-reading pass.
  std::vector<double> shift = sample(8, 8);
  shift[3] = 0.5;
  for (const auto& [x_grad, w_grad] : {std::pair{true, true}, std::pair{false, true}, std::pair{true, false}}) {
    std::vector<Bits> results;
    for (const auto& [fused_forward, fused_backward] : {std::pair{false, false}, std::pair{true, false},
                                                        std::pair{true, true}}) {
      struct Restore {
        ~Restore() { orlix_ops::set_fused_norm_passes(true); }
      } restore;
      orlix_ops::set_fused_norm_passes(fused_forward);
      const orlix_nn::AffineNormCore core = orlix_nn::AffineNormCore::with_parameters(
          Var::leaf(TensorData::from_vec({8}, sample(8, 7)), w_grad),
          Var::leaf(TensorData::from_vec({8}, shift), true), 8, 1e-5);
      const Var input = Var::leaf(x, x_grad);
      const Var y = core.normalize_folded(input, 3 * 4, 40);
      orlix_ops::set_fused_norm_passes(fused_backward);
      Bits r{bits(values(y.data))};
      for (const TensorData& seed : {y.data, g}) {
        orlix::backward_with_seed(y, seed);
        for (const Var* v : {&input, static_cast<const Var*>(&core.weight), static_cast<const Var*>(&core.bias)})
          if (v->requires_grad()) r.push_back(bits(values(v->grad->snapshot())));
        push_chain_grads(y, r);
      }
      results.push_back(std::move(r));
    }
    EXPECT_EQ(results[1], results[0]) << "fused forward, steps backward; grads " << x_grad << w_grad;
    EXPECT_EQ(results[2], results[0]) << "fused forward and backward; grads " << x_grad << w_grad;
  }
}

// The per-channel scale and shift of instance and group normalisation: the "mul" and "add" nodes with their
// values and gradients, against the arithmetic operators themselves. Shapes cover rank 2 to 5, one sample, one
// channel (a contiguous batch lane), trailing extents of 1 (a contiguous spatial lane before them) and a value
// large enough for the parallel passes; each case runs the operands that require gradients in three ways.
TEST(FusedNormPasses, ChannelAffineGivesTheBitsOfTheOperators) {
  const std::vector<ShapeVec> shapes = {{2, 3},       {1, 3, 5},       {4, 1, 1},     {3, 5, 4, 1},
                                        {2, 3, 1, 6}, {3, 4, 2, 3, 5}, {2, 6, 3, 7}, {4, 16, 40, 40}};
  std::uint64_t seed = 90;
  for (const ShapeVec& shape : shapes) {
    std::uint64_t count = 1;
    for (std::uint64_t e : shape) count *= e;
    const std::uint64_t c = shape[1];
    ShapeVec affine(shape.size(), 1);
    affine[1] = c;
    const TensorData x = TensorData::from_vec_shapevec(shape, sample(count, ++seed));
    const TensorData w = TensorData::from_vec_shapevec(affine, sample(c, ++seed));
    const TensorData b = TensorData::from_vec_shapevec(affine, sample(c, ++seed));
    for (const auto& [kind, seed_values] : seed_kinds(count, ++seed)) {
      const TensorData g = TensorData::from_vec_shapevec(shape, seed_values);
      for (const auto& [x_grad, w_grad, b_grad] : {std::tuple{true, true, true}, std::tuple{false, true, false},
                                                   std::tuple{true, false, false}, std::tuple{false, false, true}}) {
        const auto [fused, steps] = both_ways([&] {
          const Var xv = Var::leaf(x, x_grad), wv = Var::leaf(w, w_grad), bv = Var::leaf(b, b_grad);
          const Var y = orlix_autograd::channel_affine(xv, wv, bv);
          EXPECT_EQ(y.grad_fn->name(), "add");
          Bits r{bits(values(y.data))};
          // Twice with the dense seed (the second pass adds into what the first left), then with a strided view.
          orlix::backward_with_seed(y, g);
          push_chain_grads(y, r);
          orlix::backward_with_seed(y, g);
          std::vector<std::uint64_t> order(shape.size());
          for (std::size_t a = 0; a < order.size(); ++a) order[a] = order.size() - 1 - a;
          const TensorData reversed = orlix_autograd::detail::permuted_view(g, order).contiguous();
          orlix::backward_with_seed(y, orlix_autograd::detail::permuted_view(reversed, order));
          for (const Var* v : {&xv, &wv, &bv})
            if (v->requires_grad()) r.push_back(bits(values(v->grad->snapshot())));
          return r;
        });
        EXPECT_EQ(fused, steps) << "rank " << shape.size() << " c " << c << " grads " << x_grad << w_grad << b_grad
                                << " seed " << kind;
    }
    }
  }
}

TEST(GroupNormFunction, ReadsAViewOfAnyLayoutAsItsDenseCopy) {
  // Values of [2, 4, 3] in a buffer of [2, 3, 4], of [2, 4] and of [3, 2, 4, 2]; the views below read them back as
  // [2, 4, 3] through other strides.
  const TensorData buffer = TensorData::from_vec_shapevec(ShapeVec{48}, sample(48, 91));
  const TensorData weight = TensorData::from_vec_shapevec(ShapeVec{4}, sample(4, 92));
  const TensorData bias = TensorData::from_vec_shapevec(ShapeVec{4}, sample(4, 93));
  const auto view = [&](ShapeVec strides, std::uint64_t offset) {
    return TensorData(orlix::Layout(ShapeVec{2, 4, 3}, std::move(strides), offset), buffer.storage);
  };
  const std::pair<const char*, TensorData> cases[] = {
      {"last two axes swapped", view({12, 1, 4}, 0)},
      {"broadcast along the last axis", view({4, 1, 0}, 5)},
      {"broadcast along the first axis", view({0, 3, 1}, 2)},
      {"every second element behind an offset", view({24, 6, 2}, 1)},
  };
  for (const auto& [name, x] : cases) {
    for (const TensorData* w : {static_cast<const TensorData*>(nullptr), &weight}) {
      const TensorData b = w != nullptr ? bias : TensorData::zeros_1d(4);
      EXPECT_EQ(bits(values(orlix_nn::group_norm(x, 2, w, &b, 1e-5))),
                bits(values(orlix_nn::group_norm(x.contiguous(), 2, w, &b, 1e-5))))
          << name;
    }
  }
  // The caller's view is left as it was.
  const TensorData x = view({12, 1, 4}, 0);
  (void)orlix_nn::group_norm(x, 4, nullptr, nullptr, 0.0);
  EXPECT_FALSE(x.layout.is_dense_row_major());
}

}  // namespace
