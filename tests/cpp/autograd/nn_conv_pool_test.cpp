// The convolution, transposed-convolution and pooling nodes: the worked examples, the slot rules, gradient
// checks on dense and non-dense inputs, and equal results whether the backend runs serially or in parallel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "autograd/ops/nn/conv.hpp"
#include "autograd/ops/nn/pool.hpp"
#include "failure_capture.hpp"
#include "gradcheck.hpp"
#include "runtime/palvar/thread_state.hpp"

namespace {

using namespace ops_support;
using gradcheck::Case;
using gradcheck::check;
namespace ag = orlix_autograd;

ag::ConvParams geom(std::uint64_t s, std::uint64_t p, std::uint64_t d) { return ag::ConvParams{s, p, d}; }

// ---- convolution ----------------------------------------------------------------------------------------------

struct Conv1dExample {
  std::string name;
  Shape input, weight;
  ag::ConvParams p;
  Values input_grad, weight_grad;
  double bias_grad;
};

TEST(ConvNode, OneAxisExamples) {
  const std::vector<Conv1dExample> rows = {
      {"plain", {1, 1, 5}, {1, 1, 3}, geom(1, 0, 1), {1, 2, 3, 2, 1}, {3, 3, 3}, 3},
      {"stride 2", {1, 1, 5}, {1, 1, 3}, geom(2, 0, 1), {1, 1, 2, 1, 1}, {2, 2, 2}, 2},
      {"padding 1", {1, 1, 3}, {1, 1, 3}, geom(1, 1, 1), {2, 3, 2}, {2, 3, 2}, 3},
      {"dilation 2", {1, 1, 5}, {1, 1, 2}, geom(1, 0, 2), {1, 1, 2, 1, 1}, {3, 3}, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Var x = Var::leaf(filled(r.input, 1.0), true);
    const Var w = Var::leaf(filled(r.weight, 1.0), true);
    const Var b = leaf({1}, {0.0});
    const Var y = ag::conv<1>(x, w, &b, r.p);
    EXPECT_EQ(y.grad_fn->name(), "conv1d");
    EXPECT_EQ(y.grad_fn->inputs().size(), 3u);
    backward_ones(y);
    EXPECT_EQ(grad_values(x), r.input_grad);
    EXPECT_EQ(grad_values(w), r.weight_grad);
    EXPECT_EQ(grad_values(b), Values{r.bias_grad});
  }
}

TEST(ConvNode, SlotsDecideWhatIsComputed) {
  const Var x = Var(filled({1, 1, 5}, 1.0));
  const Var w = Var::leaf(filled({1, 1, 3}, 1.0), true);
  const Var y = ag::conv<1>(x, w, nullptr, geom(1, 0, 1));
  EXPECT_EQ(y.grad_fn->inputs().size(), 2u);
  backward_ones(y);
  EXPECT_EQ(grad_values(w), (Values{3, 3, 3}));
  // A second pass with the same seed adds again.
  backward_ones(y);
  EXPECT_EQ(grad_values(w), (Values{6, 6, 6}));
  // Nothing requires gradients: no node. Under no_grad: no node either.
  EXPECT_EQ(ag::conv<1>(x, Var(filled({1, 1, 3}, 1.0)), nullptr, geom(1, 0, 1)).grad_fn, nullptr);
  orlix::NoGradGuard no_grad;
  EXPECT_EQ(ag::conv<1>(x, w, nullptr, geom(1, 0, 1)).grad_fn, nullptr);
}

TEST(ConvNode, BackwardChecksShapesEvenWithoutSlots) {
  const Var x = Var::leaf(filled({1, 1, 5}, 1.0), true);
  const Var w = Var::leaf(filled({1, 1, 3}, 1.0), true);
  const Var y = ag::conv<1>(x, w, nullptr, geom(1, 0, 1));
  // The output gradient has the wrong length: refused before any slot is written, with or without slots.
  const std::string text = failure_text([&] { y.grad_fn->backward(filled({1, 1, 4}, 1.0), {}); });
  EXPECT_NE(text.find("conv1d_backward: output gradient shape"), std::string::npos) << text;
  EXPECT_EQ(grad_values(x), Values(5, 0.0));
}

TEST(ConvNode, EmptyBatchGivesZeroWeightAndBiasGradients) {
  const Var x = Var::leaf(filled({0, 2, 5}, 1.0), true);
  const Var w = leaf({3, 2, 2}, sample(12, -1, 1, 3));
  const Var b = leaf({3}, {1, 2, 3});
  const Var y = ag::conv<1>(x, w, &b, geom(1, 0, 1));
  backward_ones(y);
  EXPECT_EQ(grad_values(w), Values(12, 0.0));
  EXPECT_EQ(grad_values(b), Values(3, 0.0));
  EXPECT_EQ(x.grad->snapshot().numel(), 0u);
}

TEST(ConvNode, SerialAndParallelBackwardsAgree) {
  // Every gradient above 4,095 elements goes through the task runtime unless the caller runs inside an indexed
  // region; the bits must not depend on it.
  for (const auto& [p, label] : {std::pair{geom(1, 0, 1), "plain"}, std::pair{geom(2, 1, 2), "general"}}) {
    SCOPED_TRACE(label);
    auto run = [&] {
      const Var x = leaf({4, 8, 20, 20}, sample(4 * 8 * 400, -1, 1, 5));
      const Var w = leaf({64, 8, 3, 3}, sample(64 * 8 * 9, -1, 1, 6));
      const Var b = leaf({64}, sample(64, -1, 1, 7));
      const Var y = ag::conv<2>(x, w, &b, p);
      backward(y, tensor(shape_of(y.data), sample(y.data.numel(), -1, 1, 8)));
      return std::array<Values, 3>{grad_values(x), grad_values(w), grad_values(b)};
    };
    const auto parallel = run();
    palvar::RegionScope inline_region;
    EXPECT_EQ(run(), parallel);
  }
}

std::vector<Case> conv_cases() {
  std::vector<Case> out;
  const std::vector<std::pair<ag::ConvParams, std::string>> geoms = {
      {geom(1, 0, 1), "plain"}, {geom(2, 1, 1), "stride 2 padding 1"}, {geom(1, 2, 2), "padding 2 dilation 2"}};
  for (const auto& [p, label] : geoms) {
    const ag::ConvParams q = p;
    out.push_back({"conv1d " + label, {{{2, 3, 7}, -1, 1}, {{2, 3, 3}, -1, 1}, {{2}, -1, 1}},
                   [q](const std::vector<Var>& v) { return ag::conv<1>(v[0], v[1], &v[2], q); }});
    out.push_back({"conv2d " + label, {{{2, 2, 5, 6}, -1, 1}, {{3, 2, 2, 3}, -1, 1}, {{3}, -1, 1}},
                   [q](const std::vector<Var>& v) { return ag::conv<2>(v[0], v[1], &v[2], q); }});
    out.push_back({"conv3d " + label, {{{1, 2, 4, 5, 5}, -1, 1}, {{2, 2, 2, 2, 3}, -1, 1}},
                   [q](const std::vector<Var>& v) { return ag::conv<3>(v[0], v[1], nullptr, q); }});
  }
  return out;
}

TEST(NnGradientCheck, Convolution) {
  for (const Case& c : conv_cases())
    for (bool dense : {true, false}) check(c, dense);
}

// ---- transposed convolution -------------------------------------------------------------------------------------

// Reference transposed convolution (input [N, C_in, in...], weight [C_in, C_out, k...]): every input element
// scattered through every tap, then the bias.
template <int S>
TensorData conv_transpose_reference(const TensorData& x, const TensorData& w, const TensorData* b,
                                    const ag::ConvParams& p) {
  const Values xv = values(x), wv = values(w);
  const std::uint64_t n = x.shape()[0], cin = x.shape()[1], cout = w.shape()[1];
  std::array<std::uint64_t, S> in{}, k{}, o{};
  std::uint64_t in_count = 1, k_count = 1, o_count = 1;
  for (int a = 0; a < S; ++a) {
    in[a] = x.shape()[2 + a];
    k[a] = w.shape()[2 + a];
    o[a] = (in[a] - 1) * p.stride - 2 * p.padding + p.dilation * (k[a] - 1) + 1;
    in_count *= in[a];
    k_count *= k[a];
    o_count *= o[a];
  }
  Shape out_shape{n, cout};
  for (int a = 0; a < S; ++a) out_shape.push_back(o[a]);
  Values out(n * cout * o_count, 0.0);
  const Values bv = b != nullptr ? values(*b) : Values(cout, 0.0);
  for (std::uint64_t bn = 0; bn < n; ++bn)
    for (std::uint64_t co = 0; co < cout; ++co)
      for (std::uint64_t q = 0; q < o_count; ++q) out[(bn * cout + co) * o_count + q] = bv[co];
  for (std::uint64_t bn = 0; bn < n; ++bn)
    for (std::uint64_t ci = 0; ci < cin; ++ci)
      for (std::uint64_t i = 0; i < in_count; ++i)
        for (std::uint64_t co = 0; co < cout; ++co)
          for (std::uint64_t t = 0; t < k_count; ++t) {
            std::uint64_t irem = i, trem = t, flat = 0, scale = 1;
            bool ok = true;
            for (int a = S - 1; a >= 0; --a) {
              const std::int64_t ia = static_cast<std::int64_t>(irem % in[a]);
              const std::int64_t ta = static_cast<std::int64_t>(trem % k[a]);
              irem /= in[a];
              trem /= k[a];
              const std::int64_t pos = ia * static_cast<std::int64_t>(p.stride) - static_cast<std::int64_t>(p.padding) +
                                       ta * static_cast<std::int64_t>(p.dilation);
              if (pos < 0 || pos >= static_cast<std::int64_t>(o[a])) ok = false;
              flat += static_cast<std::uint64_t>(pos) * scale;
              scale *= o[a];
            }
            if (!ok) continue;
            out[(bn * cout + co) * o_count + flat] +=
                xv[(bn * cin + ci) * in_count + i] * wv[(ci * cout + co) * k_count + t];
          }
  return tensor(out_shape, out);
}

template <int S>
Var conv_transpose(const Var& x, const Var& w, const Var* b, const ag::ConvParams& p) {
  return ag::record_conv_transpose<S>(x, w, b, conv_transpose_reference<S>(x.data, w.data, b ? &b->data : nullptr, p),
                                      p);
}

TEST(ConvTransposeNode, OneAxisExamples) {
  const double a = 0.5, b = -1.25, p = 2.0, q = 3.0;
  {
    const Var x = leaf({1, 1, 2}, {a, b});
    const Var w = leaf({1, 1, 2}, {p, q});
    const Var bias = leaf({1}, {0.0});
    const Var y = conv_transpose<1>(x, w, &bias, geom(1, 0, 1));
    ASSERT_EQ(shape_of(y.data), (Shape{1, 1, 3}));
    EXPECT_EQ(y.grad_fn->name(), "conv_transpose1d");
    backward(y, tensor({1, 1, 3}, {1, 2, 3}));
    EXPECT_EQ(grad_values(x), (Values{p + 2 * q, 2 * p + 3 * q}));
    EXPECT_EQ(grad_values(w), (Values{a + 2 * b, 2 * a + 3 * b}));
    EXPECT_EQ(grad_values(bias), Values{6.0});
  }
  {
    const Var x = leaf({1, 1, 2}, {a, b});
    const Var w = leaf({1, 1, 2}, {p, q});
    const Var y = conv_transpose<1>(x, w, nullptr, geom(2, 0, 1));
    ASSERT_EQ(shape_of(y.data), (Shape{1, 1, 4}));
    const Values g = {1.5, -2, 0.25, 4};
    backward(y, tensor({1, 1, 4}, g));
    EXPECT_EQ(grad_values(x), (Values{g[0] * p + g[1] * q, g[2] * p + g[3] * q}));
  }
  {
    // Padding 1, kernel 3: the first input position reaches only taps 1 and 2.
    const Var x = leaf({1, 1, 3}, {1, 1, 1});
    const Var w = leaf({1, 1, 3}, {10, 20, 30});
    const Var y = conv_transpose<1>(x, w, nullptr, geom(1, 1, 1));
    backward(y, tensor(shape_of(y.data), {1, 1, 1}));
    EXPECT_EQ(grad_values(x), (Values{50, 60, 30}));
  }
}

TEST(ConvTransposeNode, CountOneComputesOnlyTheInputGradient) {
  const Var x = leaf({1, 2, 3}, sample(6, -1, 1, 1));
  const Var w = leaf({2, 1, 2}, sample(4, -1, 1, 2));
  const Var y = conv_transpose<1>(x, w, nullptr, geom(1, 0, 1));
  const TensorData g = filled(shape_of(y.data), 1.0);
  const orlix::Arc<orlix::GradCell> slots[] = {x.grad};
  y.grad_fn->backward(g, slots);
  EXPECT_NE(grad_values(x), Values(6, 0.0));
  EXPECT_EQ(grad_values(w), Values(4, 0.0));
  // A gradient whose extents do not fit the saved tensors is refused before anything is added.
  const std::string text = failure_text([&] { y.grad_fn->backward(filled({2, 1, 4}, 1.0), slots); });
  EXPECT_EQ(text, "conv_transpose1d backward: output gradient batch extent must equal the input's");
}

TEST(ConvTransposeNode, SerialAndParallelBackwardsAgree) {
  auto run = [] {
    const Var x = leaf({2, 16, 20, 20}, sample(2 * 16 * 400, -1, 1, 1));
    const Var w = leaf({16, 8, 3, 3}, sample(16 * 8 * 9, -1, 1, 2));
    const Var b = leaf({8}, sample(8, -1, 1, 3));
    const Var y = conv_transpose<2>(x, w, &b, geom(2, 1, 1));
    backward(y, tensor(shape_of(y.data), sample(y.data.numel(), -1, 1, 4)));
    return std::array<Values, 3>{grad_values(x), grad_values(w), grad_values(b)};
  };
  const auto parallel = run();
  palvar::RegionScope inline_region;
  EXPECT_EQ(run(), parallel);
}

std::vector<Case> conv_transpose_cases() {
  std::vector<Case> out;
  for (const auto& [p, label] :
       std::vector<std::pair<ag::ConvParams, std::string>>{{geom(1, 0, 1), "plain"}, {geom(2, 1, 2), "strided"}}) {
    const ag::ConvParams q = p;
    out.push_back({"conv_transpose1d " + label, {{{2, 3, 4}, -1, 1}, {{3, 2, 3}, -1, 1}, {{2}, -1, 1}},
                   [q](const std::vector<Var>& v) { return conv_transpose<1>(v[0], v[1], &v[2], q); }});
    out.push_back({"conv_transpose2d " + label, {{{1, 2, 3, 4}, -1, 1}, {{2, 3, 2, 3}, -1, 1}, {{3}, -1, 1}},
                   [q](const std::vector<Var>& v) { return conv_transpose<2>(v[0], v[1], &v[2], q); }});
    out.push_back({"conv_transpose3d " + label, {{{1, 2, 2, 3, 3}, -1, 1}, {{2, 2, 2, 2, 2}, -1, 1}},
                   [q](const std::vector<Var>& v) { return conv_transpose<3>(v[0], v[1], nullptr, q); }});
  }
  return out;
}

TEST(NnGradientCheck, TransposedConvolution) {
  for (const Case& c : conv_transpose_cases())
    for (bool dense : {true, false}) check(c, dense);
}

// ---- pooling ------------------------------------------------------------------------------------------------

ag::PoolParams pool(std::uint64_t k, std::uint64_t s, std::uint64_t p, std::uint64_t d) {
  return ag::PoolParams{k, s, p, d};
}

TEST(PoolNodes, AverageSplitsOverInBoundsTapsOnly) {
  // A 2x2 window at the corner with padding 1 has one tap inside; the border windows two.
  const Var x = leaf({1, 1, 2, 2}, {1, 2, 3, 4});
  const Var y = ag::avg_pool<2>(x, pool(2, 1, 1, 1));
  ASSERT_EQ(shape_of(y.data), (Shape{1, 1, 3, 3}));
  EXPECT_EQ(y.grad_fn->name(), "avg_pool2d");
  backward_ones(y);
  // Each element is covered by one corner window (1/1), two edge windows (1/2 each) and the centre (1/4).
  EXPECT_EQ(grad_values(x), Values(4, 1.0 + 0.5 + 0.5 + 0.25));
  // One axis: a border window of three taps with one in the padding passes a half to each of its two.
  const Var z = leaf({1, 1, 3}, {1, 2, 3});
  const Var yz = ag::avg_pool<1>(z, pool(3, 3, 1, 1));
  ASSERT_EQ(shape_of(yz.data), (Shape{1, 1, 1}));
  backward_ones(yz);
  EXPECT_EQ(grad_values(z), (Values{0.5, 0.5, 0.0}));
}

TEST(PoolNodes, WindowsInThePaddingPassNothing) {
  for (int dims : {1, 2}) {
    SCOPED_TRACE(dims);
    // Kernel 1 with padding 2 and stride 2: windows on the padding have no tap and divide nothing.
    const Var x = dims == 1 ? leaf({1, 1, 2}, {1, 2}) : leaf({1, 1, 1, 2}, {1, 2});
    const Var y = dims == 1 ? ag::avg_pool<1>(x, pool(1, 2, 2, 1)) : ag::avg_pool<2>(x, pool(1, 2, 2, 1));
    backward_ones(y);
    const Values g = grad_values(x);
    for (double v : g) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(PoolNodes, MaxTiesAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Ties go to the first maximum in scan order.
  const Var x = leaf({1, 1, 2, 2}, {5, 5, 5, 1});
  const Var y = ag::max_pool<2>(x, pool(2, 2, 0, 1));
  EXPECT_EQ(y.grad_fn->name(), "max_pool2d");
  backward_ones(y);
  EXPECT_EQ(grad_values(x), (Values{1, 0, 0, 0}));
  // One axis: a NaN scanned first keeps the gradient. Two axes: a NaN maximum passes nothing.
  const Var a = leaf({1, 1, 2}, {nan, 3});
  backward_ones(ag::max_pool<1>(a, pool(2, 1, 0, 1)));
  EXPECT_EQ(grad_values(a), (Values{1, 0}));
  const Var b = leaf({1, 1, 2, 2}, {nan, 3, 1, 1});
  backward_ones(ag::max_pool<2>(b, pool(2, 1, 0, 1)));
  EXPECT_EQ(grad_values(b), (Values{0, 0, 0, 0}));
  // The same with windows that never overlap (the backend scatters per window then).
  const Var b2 = leaf({1, 1, 2, 4}, {nan, 3, 1, 7, 1, 1, 2, 0});
  backward_ones(ag::max_pool<2>(b2, pool(2, 2, 0, 1)));
  EXPECT_EQ(grad_values(b2), (Values{0, 0, 0, 1, 0, 0, 0, 0}));
  // Overlapping windows sharing a maximum add at that element; kernel 0 gives zeros.
  const Var c = leaf({1, 1, 4}, {0, 9, 1, 2});
  backward_ones(ag::max_pool<1>(c, pool(3, 1, 0, 1)));
  EXPECT_EQ(grad_values(c), (Values{0, 2, 0, 0}));
  const Var d = leaf({1, 1, 3}, {1, 2, 3});
  backward_ones(ag::avg_pool<1>(d, pool(0, 1, 0, 1)));
  EXPECT_EQ(grad_values(d), Values(3, 0.0));
}

TEST(PoolNodes, EmptyInputsAndRecording) {
  const Var x = Var::leaf(filled({0, 2, 4, 4}, 1.0), true);
  const Var y = ag::max_pool<2>(x, pool(2, 2, 0, 1));
  backward_ones(y);
  EXPECT_EQ(x.grad->snapshot().numel(), 0u);
  orlix::NoGradGuard no_grad;
  EXPECT_EQ(ag::avg_pool<3>(Var::leaf(filled({1, 1, 2, 2, 2}, 1.0), true), pool(2, 2, 0, 1)).grad_fn, nullptr);
}

TEST(PoolNodes, SerialAndParallelBackwardsAgree) {
  auto run = [](bool max) {
    const Var x = leaf({2, 4, 24, 24}, sample(2 * 4 * 576, -1, 1, 9));
    const Var y = max ? ag::max_pool<2>(x, pool(3, 2, 1, 1)) : ag::avg_pool<2>(x, pool(3, 2, 1, 1));
    backward(y, tensor(shape_of(y.data), sample(y.data.numel(), -1, 1, 10)));
    return grad_values(x);
  };
  const Values max_par = run(true), avg_par = run(false);
  palvar::RegionScope inline_region;
  EXPECT_EQ(run(true), max_par);
  EXPECT_EQ(run(false), avg_par);
}

std::vector<Case> pool_cases() {
  std::vector<Case> out;
  const std::vector<std::pair<ag::PoolParams, std::string>> geoms = {
      {pool(2, 2, 0, 1), "k2 s2"}, {pool(3, 1, 1, 1), "k3 s1 p1"}, {pool(2, 1, 1, 2), "k2 p1 d2"}};
  for (const auto& [p, label] : geoms) {
    const ag::PoolParams q = p;
    out.push_back({"avg_pool1d " + label, {{{2, 2, 7}, -1, 1}},
                   [q](const std::vector<Var>& v) { return ag::avg_pool<1>(v[0], q); }});
    out.push_back({"avg_pool2d " + label, {{{1, 2, 5, 6}, -1, 1}},
                   [q](const std::vector<Var>& v) { return ag::avg_pool<2>(v[0], q); }});
    out.push_back({"avg_pool3d " + label, {{{1, 1, 4, 4, 5}, -1, 1}},
                   [q](const std::vector<Var>& v) { return ag::avg_pool<3>(v[0], q); }});
    out.push_back({"max_pool1d " + label, {{{2, 2, 7}, -1, 1}},
                   [q](const std::vector<Var>& v) { return ag::max_pool<1>(v[0], q); }});
    out.push_back({"max_pool2d " + label, {{{1, 2, 5, 6}, -1, 1}},
                   [q](const std::vector<Var>& v) { return ag::max_pool<2>(v[0], q); }});
    out.push_back({"max_pool3d " + label, {{{1, 1, 4, 4, 5}, -1, 1}},
                   [q](const std::vector<Var>& v) { return ag::max_pool<3>(v[0], q); }});
  }
  return out;
}

TEST(NnGradientCheck, Pooling) {
  for (const Case& c : pool_cases())
    for (bool dense : {true, false}) check(c, dense);
}

}  // namespace
