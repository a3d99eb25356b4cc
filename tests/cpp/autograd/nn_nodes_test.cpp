// The attention, normalisation, embedding, fold and unfold nodes: worked examples, slot rules, the attention
// shape checks, gradient checks on dense and non-dense inputs, and serial against parallel runs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "autograd/dropout.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/detail/views.hpp"
#include "autograd/ops/nn/attention.hpp"
#include "autograd/ops/nn/embedding.hpp"
#include "autograd/ops/nn/fold.hpp"
#include "autograd/ops/nn/normalization.hpp"
#include "autograd/ops/nn/softmax.hpp"
#include "failure_capture.hpp"
#include "gradcheck.hpp"
#include "runtime/palvar/thread_state.hpp"

namespace {

using namespace ops_support;
using gradcheck::Case;
using gradcheck::check;
namespace ag = orlix_autograd;
namespace st = orlix_autograd::steps;
using orlix::ShapeVec;

// ---- attention ----------------------------------------------------------------------------------------------

Var attend(const Var& q, const Var& k, const Var& v, const Var* mask, double scale, bool causal = false) {
  return causal ? ag::sdp_attention_causal(q, k, v, mask, scale).first
                : ag::sdp_attention(q, k, v, mask, scale).first;
}

TEST(AttentionNode, WorkedExamples) {
  // One key: every weight is 1 and the output row is that key's value row.
  {
    const Var q = leaf({1, 2, 2}, {1, 2, 3, 4});
    const Var k = leaf({1, 1, 2}, {5, 6});
    const Var v = leaf({1, 1, 3}, {7, 8, 9});
    const auto [out, w] = ag::sdp_attention(q, k, v, nullptr, 0.5);
    EXPECT_EQ(values(w), (Values{1, 1}));
    EXPECT_EQ(values(out.data), (Values{7, 8, 9, 7, 8, 9}));
    EXPECT_EQ(out.grad_fn->name(), "sdp_attention");
  }
  // Causal with Lq = Lk: row 0 looks at key 0 only, row i at keys 0..i.
  {
    const Var q = leaf({1, 3, 2}, sample(6, -1, 1, 1));
    const Var k = leaf({1, 3, 2}, sample(6, -1, 1, 2));
    const Var v = leaf({1, 3, 1}, {1, 2, 3});
    const TensorData w = ag::sdp_attention_causal(q, k, v, nullptr, 1.0).second;
    const Values wv = values(w);
    EXPECT_EQ(wv[0], 1.0);
    EXPECT_EQ(wv[1], 0.0);
    EXPECT_EQ(wv[2], 0.0);
    EXPECT_EQ(wv[5], 0.0);
    EXPECT_NEAR(wv[3] + wv[4], 1.0, 1e-15);
  }
  // Scale 0 spreads uniformly over the kept keys; Lk = 0 gives zero rows.
  {
    const Var q = leaf({1, 1, 2}, {3, -1});
    const Var k = leaf({1, 4, 2}, sample(8, -1, 1, 3));
    const Var v = leaf({1, 4, 1}, {1, 2, 3, 4});
    const Var m(tensor({4}, {1, 0, 1, 1}));
    EXPECT_EQ(values(ag::sdp_attention(q, k, v, &m, 0.0).second), (Values{1.0 / 3, 0, 1.0 / 3, 1.0 / 3}));
    const Var k0(TensorData::zeros({1, 0, 2}));
    const Var v0(TensorData::zeros({1, 0, 3}));
    EXPECT_EQ(values(ag::sdp_attention(q, k0, v0, nullptr, 1.0).first.data), Values(3, 0.0));
  }
}

TEST(AttentionNode, MasksAndTheirSlots) {
  const Var q = leaf({4, 2, 3}, sample(24, -1, 1, 4));
  const Var k = leaf({4, 3, 3}, sample(36, -1, 1, 5));
  const Var v = leaf({4, 3, 2}, sample(24, -1, 1, 6));
  // A mask of ones is no mask.
  const Var ones(filled({3}, 1.0));
  EXPECT_EQ(values(attend(q, k, v, &ones, 0.7).data), values(attend(q, k, v, nullptr, 0.7).data));
  // A rank-2 mask [2, Lk] with B = 2 * 2: row n serves entries 2n and 2n + 1.
  const Var m2(tensor({2, 3}, {1, 0, 1, 0, 1, 1}));
  const TensorData w = ag::sdp_attention(q, k, v, &m2, 0.7).second;
  const Values wv = values(w);
  for (std::uint64_t b = 0; b < 4; ++b)
    for (std::uint64_t i = 0; i < 2; ++i) EXPECT_EQ(wv[(b * 2 + i) * 3 + (b < 2 ? 1 : 0)], 0.0) << b << " " << i;
  // A mask that requires gradients makes a node of four inputs, and its slot stays unchanged.
  const Var mg = leaf({3}, {1, 1, 0});
  const Var qc(q.data);
  const Var kc(k.data);
  const Var vc(v.data);
  const Var y = attend(qc, kc, vc, &mg, 0.7);
  ASSERT_NE(y.grad_fn, nullptr);
  EXPECT_EQ(y.grad_fn->inputs().size(), 4u);
  backward_ones(y);
  EXPECT_EQ(grad_values(mg), Values(3, 0.0));
}

TEST(AttentionNode, UnitGradientIdentities) {
  const Var q = leaf({2, 3, 2}, sample(12, -1, 1, 7));
  const Var k = leaf({2, 4, 2}, sample(16, -1, 1, 8));
  const Var v = leaf({2, 4, 3}, Values(24, 0.25));  // equal value rows
  const auto [y, w] = ag::sdp_attention(q, k, v, nullptr, 0.9);
  backward_ones(y);
  EXPECT_EQ(grad_values(q), Values(12, 0.0));
  EXPECT_EQ(grad_values(k), Values(16, 0.0));
  const Values wv = values(w), dv = grad_values(v);
  for (std::uint64_t b = 0; b < 2; ++b)
    for (std::uint64_t j = 0; j < 4; ++j) {
      double col = 0.0;
      for (std::uint64_t i = 0; i < 3; ++i) col += wv[(b * 3 + i) * 4 + j];
      for (std::uint64_t c = 0; c < 3; ++c) EXPECT_NEAR(dv[(b * 4 + j) * 3 + c], col, 1e-15);
    }
}

TEST(AttentionNode, ShapesAreCheckedBeforeAnyRead) {
  const Var q = leaf({4, 2, 3}, sample(24, -1, 1, 1));
  const Var k = leaf({4, 5, 3}, sample(60, -1, 1, 2));
  const Var v = leaf({4, 5, 2}, sample(40, -1, 1, 3));
  struct Bad {
    std::string name;
    Shape mask;
    std::string expect;
  };
  const std::vector<Bad> masks = {
      {"first extent does not divide B", {3, 5}, "mask batch extent 3 must divide the batch extent 4"},
      {"first extent above B", {8, 5}, "mask batch extent 8 must divide the batch extent 4"},
      {"first extent 0", {0, 5}, "mask batch extent 0 must divide the batch extent 4"},
      {"key extent", {2, 4}, "mask key extent must equal the key count"},
      {"rank-1 key extent", {6}, "mask key extent must equal the key count"},
  };
  for (const Bad& b : masks) {
    SCOPED_TRACE(b.name);
    const Var m(filled(b.mask, 1.0));
    const std::string text = failure_text([&] { ag::sdp_attention(q, k, v, &m, 1.0); });
    EXPECT_NE(text.find(b.expect), std::string::npos) << text;
  }
  EXPECT_NE(failure_text([&] { ag::sdp_attention(q, leaf({4, 5, 2}, Values(40, 1)), v, nullptr, 1.0); })
                .find("k feature extent must equal q's"),
            std::string::npos);
  EXPECT_NE(failure_text([&] { ag::sdp_attention(q, k, leaf({4, 6, 2}, Values(48, 1)), nullptr, 1.0); })
                .find("v key extent must equal k's"),
            std::string::npos);
  EXPECT_EQ(failure_text([&] { ag::sdp_attention(leaf({4, 3}, Values(12, 1)), k, v, nullptr, 1.0); }),
            "index out of bounds: the len is 2 but the index is 2");
}

TEST(AttentionNode, ViewsGiveTheResultsOfTheirDenseCopies) {
  const Shape qs{2, 3, 4}, ks{2, 5, 4}, vs{2, 5, 3};
  const Values qv = sample(24, -1, 1, 1), kv = sample(40, -1, 1, 2), vv = sample(30, -1, 1, 3);
  const Var dq = leaf(qs, qv), dk = leaf(ks, kv), dvv = leaf(vs, vv);
  const Var nq = Var::leaf(non_dense(qs, qv), true), nk = Var::leaf(non_dense(ks, kv), true),
            nv = Var::leaf(non_dense(vs, vv), true);
  const Var yd = attend(dq, dk, dvv, nullptr, 0.6, true);
  const Var yn = attend(nq, nk, nv, nullptr, 0.6, true);
  EXPECT_EQ(values(yd.data), values(yn.data));
  const TensorData g = tensor({2, 3, 3}, sample(18, -1, 1, 4));
  backward(yd, g);
  backward(yn, g);
  EXPECT_EQ(grad_values(dq), grad_values(nq));
  EXPECT_EQ(grad_values(dk), grad_values(nk));
  EXPECT_EQ(grad_values(dvv), grad_values(nv));
}

TEST(AttentionNode, SerialAndParallelRunsAgree) {
  // 4,096 query rows and key rows go through the task runtime unless the caller is inside an indexed region.
  auto run = [] {
    const Var q = leaf({64, 64, 8}, sample(64 * 64 * 8, -1, 1, 1));
    const Var k = leaf({64, 64, 8}, sample(64 * 64 * 8, -1, 1, 2));
    const Var v = leaf({64, 64, 4}, sample(64 * 64 * 4, -1, 1, 3));
    const Var y = attend(q, k, v, nullptr, 0.35, true);
    backward(y, tensor(shape_of(y.data), sample(y.data.numel(), -1, 1, 4)));
    return std::array<Values, 4>{values(y.data), grad_values(q), grad_values(k), grad_values(v)};
  };
  const auto parallel = run();
  palvar::RegionScope inline_region;
  EXPECT_EQ(run(), parallel);
}

std::vector<Case> attention_cases() {
  return {
      {"sdp_attention", {{{2, 3, 4}, -1, 1}, {{2, 5, 4}, -1, 1}, {{2, 5, 3}, -1, 1}},
       [](const std::vector<Var>& v) { return attend(v[0], v[1], v[2], nullptr, 0.5); }},
      {"sdp_attention causal", {{{2, 4, 3}, -1, 1}, {{2, 4, 3}, -1, 1}, {{2, 4, 2}, -1, 1}},
       [](const std::vector<Var>& v) { return attend(v[0], v[1], v[2], nullptr, 0.8, true); }},
      {"sdp_attention masked", {{{4, 2, 3}, -1, 1}, {{4, 3, 3}, -1, 1}, {{4, 3, 2}, -1, 1}},
       [](const std::vector<Var>& v) {
         const Var m(tensor({2, 3}, {1, 0, 1, 1, 1, 0}));
         return attend(v[0], v[1], v[2], &m, 1.1);
       }},
  };
}

TEST(NnGradientCheck, Attention) {
  for (const Case& c : attention_cases())
    for (bool dense : {true, false}) check(c, dense);
}

// ---- layer and RMS normalisation ------------------------------------------------------------------------------

// The builders, as the normalisation layers compute their values.
Var layer_norm(const Var& x, const Var& w, const Var& b, double eps) {
  const std::uint64_t d = x.data.shape()[1];
  const TensorData mu = orlix_ops::mean_axis_keepdim(x.data, 1);
  const TensorData xc = st::sub(x.data, mu);
  TensorData var = orlix_ops::mean_axis_keepdim(st::mul(xc, xc), 1);
  orlix_ops::add_inplace(var, TensorData::scalar(eps));
  const TensorData s = st::un(st::UnaryOp::Sqrt, var);
  TensorData r = TensorData::ones(var.shape());
  orlix_ops::div_inplace(r, s);
  TensorData x_hat = st::mul(xc, r);
  TensorData y = st::mul(x_hat, w.data.contiguous().reshape(ShapeVec{1, d}));
  orlix_ops::add_inplace(y, b.data.contiguous().reshape(ShapeVec{1, d}));
  return ag::layernorm(x, w, b, std::move(y), std::move(x_hat), std::move(r),
                       TensorData::scalar(static_cast<double>(d)));
}

Var rms_norm(const Var& x, const Var& w, double eps) {
  const std::uint64_t d = x.data.shape()[1];
  TensorData m = orlix_ops::mean_axis_keepdim(st::mul(x.data, x.data), 1);
  orlix_ops::add_inplace(m, TensorData::scalar(eps));
  TensorData rms = st::un(st::UnaryOp::Sqrt, m);
  TensorData x_hat = st::div(x.data, rms);
  TensorData y = st::mul(x_hat, w.data.contiguous().reshape(ShapeVec{1, d}));
  return ag::rmsnorm(x, w, std::move(y), std::move(x_hat), std::move(rms));
}

TEST(NormNodes, LayerNormUnitGradients) {
  const Var x = leaf({3, 4}, sample(12, -2, 2, 1));
  const Var w = leaf({4}, Values(4, 1.0));
  const Var b = leaf({4}, Values(4, 0.0));
  const Var y = layer_norm(x, w, b, 1e-5);
  EXPECT_EQ(y.grad_fn->name(), "layernorm");
  backward_ones(y);
  for (double g : grad_values(x)) EXPECT_NEAR(g, 0.0, 1e-12);
  EXPECT_EQ(grad_values(b), Values(4, 3.0));
  // The weight gradient is the column sums of x_hat.
  const Values yv = values(y.data);
  for (std::uint64_t c = 0; c < 4; ++c)
    EXPECT_NEAR(grad_values(w)[c], yv[c] + yv[4 + c] + yv[8 + c], 1e-14);
}

TEST(NormNodes, LayerNormSingleFeatureAndSlotSubsets) {
  // D = 1: x_hat is 0, the output is the bias and the input gradient 0.
  const Var x = leaf({3, 1}, {1, 5, -2});
  const Var w = leaf({1}, {2.0});
  const Var b = leaf({1}, {0.5});
  const Var y = layer_norm(x, w, b, 1e-5);
  EXPECT_EQ(values(y.data), Values(3, 0.5));
  backward_ones(y);
  EXPECT_EQ(grad_values(x), Values(3, 0.0));
  // Only the input requires gradients: the weight and bias steps are skipped (a count of 1 does the same).
  const Var x2 = leaf({2, 3}, sample(6, -1, 1, 2));
  const Var w2(tensor({3}, {1, 2, 3}));
  const Var b2(tensor({3}, {0, 0, 0}));
  const Var y2 = layer_norm(x2, w2, b2, 1e-5);
  const orlix::Arc<orlix::GradCell> one_slot[] = {x2.grad};
  y2.grad_fn->backward(filled({2, 3}, 1.0), one_slot);
  EXPECT_NE(grad_values(x2), Values(6, 0.0));
  orlix::NoGradGuard no_grad;
  EXPECT_EQ(layer_norm(x2, w2, b2, 1e-5).grad_fn, nullptr);
}

TEST(NormNodes, RmsNormUnitGradients) {
  const Values xv = sample(8, -2, 2, 3);
  const Var x = leaf({2, 4}, xv);
  const Var w = leaf({4}, Values(4, 1.0));
  const Var y = rms_norm(x, w, 1e-8);
  EXPECT_EQ(y.grad_fn->name(), "rmsnorm");
  backward_ones(y);
  const Values xh = values(y.data), dx = grad_values(x);
  for (std::uint64_t r = 0; r < 2; ++r) {
    double mean = 0.0, ms = 0.0;
    for (std::uint64_t c = 0; c < 4; ++c) {
      mean += xh[r * 4 + c] / 4;
      ms += xv[r * 4 + c] * xv[r * 4 + c] / 4;
    }
    for (std::uint64_t c = 0; c < 4; ++c)
      EXPECT_NEAR(dx[r * 4 + c], (1 - xh[r * 4 + c] * mean) / std::sqrt(ms + 1e-8), 1e-12);
  }
  for (std::uint64_t c = 0; c < 4; ++c) EXPECT_NEAR(grad_values(w)[c], xh[c] + xh[4 + c], 1e-15);
  // Two passes add twice.
  const Values once = grad_values(w);
  backward_ones(y);
  for (std::uint64_t c = 0; c < 4; ++c) EXPECT_EQ(grad_values(w)[c], 2 * once[c]);
}

// ---- batch normalisation --------------------------------------------------------------------------------------

template <int S>
Var batch_norm(const Var& x, const Var& w, const Var& b, double eps) {
  static constexpr std::array<std::array<std::uint64_t, 5>, 3> kIn = {
      {{0, 2, 1, 0, 0}, {0, 2, 3, 1, 0}, {0, 2, 3, 4, 1}}};
  static constexpr std::array<std::array<std::uint64_t, 5>, 3> kBack = {
      {{0, 2, 1, 0, 0}, {0, 3, 1, 2, 0}, {0, 4, 1, 2, 3}}};
  const ShapeVec& shape = x.data.shape();
  const std::uint64_t c = shape[1];
  std::uint64_t rows = shape[0];
  ShapeVec last{shape[0]};
  for (int a = 0; a < S; ++a) {
    rows *= shape[2 + a];
    last.push_back(shape[2 + a]);
  }
  last.push_back(c);
  const std::span<const std::uint64_t> in(kIn[S - 1].data(), S + 2), back(kBack[S - 1].data(), S + 2);
  const TensorData xm = ag::detail::permuted_view(x.data, in).contiguous().reshape(ShapeVec{rows, c});
  const TensorData mean = orlix_ops::mean_axis_keepdim(xm, 0);
  TensorData xc = st::sub(xm, mean);
  TensorData var = orlix_ops::mean_axis_keepdim(st::mul(xc, xc), 0);
  orlix_ops::add_inplace(var, TensorData::scalar(eps));
  const TensorData sd = st::un(st::UnaryOp::Sqrt, var);
  TensorData inv = st::div(TensorData::ones(ShapeVec{1, c}), sd);
  TensorData x_hat = st::mul(xc, inv);
  const TensorData w_row = w.data.contiguous().reshape(ShapeVec{1, c});
  TensorData y = st::mul(x_hat, w_row);
  orlix_ops::add_inplace(y, b.data.contiguous().reshape(ShapeVec{1, c}));
  TensorData out = ag::detail::permuted_view(y.reshape(std::move(last)), back).contiguous();
  ag::BatchNormSaved saved{w_row,
                           std::move(x_hat),
                           std::move(xc),
                           std::move(inv),
                           TensorData::scalar(-0.5),
                           TensorData::scalar(static_cast<double>(rows)),
                           TensorData::scalar(2.0)};
  return ag::record_batchnorm<S>(x, w, b, std::move(out), std::move(saved));
}

TEST(NormNodes, BatchNormShapesAndSingleRow) {
  const Var x = leaf({2, 3, 4}, sample(24, -1, 1, 4));
  const Var w = leaf({3}, {1, 2, 3});
  const Var b = leaf({3}, {0, 0, 0});
  const Var y = batch_norm<1>(x, w, b, 1e-5);
  EXPECT_EQ(y.grad_fn->name(), "batchnorm1d");
  backward_ones(y);
  EXPECT_EQ(shape_of(w.grad->snapshot()), Shape{3});
  EXPECT_EQ(grad_values(b), Values(3, 8.0));
  // One row per channel (M = 1): a zero input gradient, a zero weight gradient and a bias gradient of g.
  const Var x1 = leaf({1, 2, 1, 1}, {3, -4});
  const Var w1 = leaf({2}, {1, 1});
  const Var b1 = leaf({2}, {0, 0});
  const Var y1 = batch_norm<2>(x1, w1, b1, 1e-5);
  EXPECT_EQ(y1.grad_fn->name(), "batchnorm2d");
  backward(y1, tensor({1, 2, 1, 1}, {0.5, 2}));
  EXPECT_EQ(grad_values(x1), Values(2, 0.0));
  EXPECT_EQ(grad_values(w1), Values(2, 0.0));
  EXPECT_EQ(grad_values(b1), (Values{0.5, 2}));
  // Only the bias requires gradients: a node is recorded and only the bias receives.
  const Var xc(tensor({2, 2, 2}, sample(8, -1, 1, 5)));
  const Var wc(tensor({2}, {1, 1}));
  const Var bc = leaf({2}, {0, 0});
  const Var yc = batch_norm<1>(xc, wc, bc, 1e-5);
  ASSERT_NE(yc.grad_fn, nullptr);
  backward_ones(yc);
  EXPECT_EQ(grad_values(bc), Values(2, 4.0));
}

std::vector<Case> norm_cases() {
  return {
      {"layernorm", {{{3, 5}, -2, 2}, {{5}, 0.5, 1.5}, {{5}, -1, 1}},
       [](const std::vector<Var>& v) { return layer_norm(v[0], v[1], v[2], 1e-5); }},
      {"rmsnorm", {{{3, 5}, -2, 2}, {{5}, 0.5, 1.5}},
       [](const std::vector<Var>& v) { return rms_norm(v[0], v[1], 1e-8); }},
      {"batchnorm1d", {{{3, 2, 4}, -2, 2}, {{2}, 0.5, 1.5}, {{2}, -1, 1}},
       [](const std::vector<Var>& v) { return batch_norm<1>(v[0], v[1], v[2], 1e-5); }},
      {"batchnorm2d", {{{2, 3, 2, 3}, -2, 2}, {{3}, 0.5, 1.5}, {{3}, -1, 1}},
       [](const std::vector<Var>& v) { return batch_norm<2>(v[0], v[1], v[2], 1e-5); }},
      {"batchnorm3d", {{{2, 2, 2, 2, 3}, -2, 2}, {{2}, 0.5, 1.5}, {{2}, -1, 1}},
       [](const std::vector<Var>& v) { return batch_norm<3>(v[0], v[1], v[2], 1e-5); }},
  };
}

TEST(NnGradientCheck, Normalisation) {
  for (const Case& c : norm_cases())
    for (bool dense : {true, false}) check(c, dense, 1e-5);
}

// ---- embedding ----------------------------------------------------------------------------------------------

// The lookup: rows of the weight by the decoded indices, the result shaped indices + [D].
Var lookup(const Var& w, const TensorData& indices, std::optional<std::uint64_t> pad,
           ag::EmbeddingIndices enc = ag::EmbeddingIndices::Float) {
  const Values wv = values(w.data);
  const std::uint64_t d = w.data.shape()[1];
  Values out;
  const Values raw = values(indices);
  for (double r : raw) {
    const double value = enc == ag::EmbeddingIndices::Float ? r : static_cast<double>(std::bit_cast<std::int64_t>(r));
    const std::int64_t i = ag::embedding_row(value);
    for (std::uint64_t e = 0; e < d; ++e) out.push_back(wv[static_cast<std::uint64_t>(i) * d + e]);
  }
  Shape shape = shape_of(indices);
  shape.push_back(d);
  return ag::record_embedding(w, tensor(shape, out), indices, pad, enc);
}

TEST(EmbeddingNode, RepeatedIndicesPaddingAndDecoding) {
  const TensorData idx = tensor({2, 2}, {1, 1, 0, 2});
  {
    const Var w = leaf({3, 2}, sample(6, -1, 1, 1));
    const Var y = lookup(w, idx, std::nullopt);
    EXPECT_EQ(y.grad_fn->name(), "embedding");
    backward_ones(y);
    EXPECT_EQ(grad_values(w), (Values{1, 1, 2, 2, 1, 1}));
  }
  {
    const Var w = leaf({3, 2}, sample(6, -1, 1, 1));
    backward_ones(lookup(w, idx, 1));
    EXPECT_EQ(grad_values(w), (Values{1, 1, 0, 0, 1, 1}));
  }
  {
    const Var w = leaf({3, 1}, {1, 2, 3});
    backward_ones(lookup(w, tensor({2}, {2.9, std::numeric_limits<double>::quiet_NaN()}), std::nullopt));
    EXPECT_EQ(grad_values(w), (Values{1, 0, 1}));
  }
  {
    // A bag's integer indices [4, 0, 4]: G rows 0 and 2 go to row 4, row 1 to row 0.
    Values bits;
    for (std::int64_t i : {4, 0, 4}) bits.push_back(std::bit_cast<double>(i));
    const Var w = leaf({5, 1}, Values(5, 0.0));
    const Var y = lookup(w, tensor({3}, bits), std::nullopt, ag::EmbeddingIndices::Int64Bits);
    backward(y, tensor({3, 1}, {1, 10, 100}));
    EXPECT_EQ(grad_values(w), (Values{10, 0, 0, 0, 101}));
  }
}

TEST(EmbeddingNode, Failures) {
  const Var w = leaf({3, 2}, sample(6, -1, 1, 1));
  const Var y = lookup(w, tensor({2}, {0, 1}), 3);
  const orlix::Arc<orlix::GradCell> slots[] = {w.grad};
  EXPECT_EQ(failure_text([&] { y.grad_fn->backward(filled({2, 2}, 1.0), slots); }),
            "embedding_backward: padding_idx 3 out of bounds [0, 3)");
  const Var y2 = lookup(w, tensor({3}, {0, 1, 2}), std::nullopt);
  EXPECT_EQ(failure_text([&] { y2.grad_fn->backward(filled({6}, 1.0), slots); }),
            "grad_out must have at least 2 dimensions");
  EXPECT_EQ(failure_text([&] { y2.grad_fn->backward(filled({2, 5}, 1.0), slots); }),
            orlix_test::eqf("grad_out shape prefix must match indices shape", "[2]", "[3]"));
  EXPECT_EQ(grad_values(w), Values(6, 0.0));
  // No grad slot on the weight: no node.
  EXPECT_EQ(lookup(Var(tensor({3, 2}, Values(6, 1))), tensor({1}, {0}), std::nullopt).grad_fn, nullptr);
}

TEST(NnGradientCheck, EmbeddingAndDropout) {
  const std::vector<Case> cases = {
      {"embedding", {{{4, 3}, -1, 1}},
       [](const std::vector<Var>& v) { return lookup(v[0], tensor({2, 3}, {3, 0, 3, 1, 2.5, 0}), std::nullopt); }},
      {"dropout", {{{3, 4}, -1, 1}}, [](const std::vector<Var>& v) { return orlix::dropout_with_seed(v[0], 0.4, true, 7); }},
  };
  for (const Case& c : cases)
    for (bool dense : {true, false}) check(c, dense);
}

// ---- fold and unfold ----------------------------------------------------------------------------------------

TEST(FoldNodes, WorkedExamples) {
  const ag::Window1d k2{2, 1, 0, 1};
  {
    const Var x = leaf({1, 1, 3}, {1, 2, 3});
    const Var y = ag::unfold1d(x, k2);
    EXPECT_EQ(shape_of(y.data), (Shape{1, 2, 2}));
    EXPECT_EQ(y.grad_fn->name(), "unfold1d");
    backward_ones(y);
    EXPECT_EQ(grad_values(x), (Values{1, 2, 1}));
  }
  {
    const Var x = leaf({1, 1, 3}, {1, 2, 3});
    const Var y = ag::unfold1d(x, ag::Window1d{2, 1, 1, 1});
    EXPECT_EQ(shape_of(y.data), (Shape{1, 2, 4}));
    backward_ones(y);
    EXPECT_EQ(grad_values(x), (Values{2, 2, 2}));
  }
  {
    const Var c = leaf({1, 2, 2}, {1, 2, 3, 4});
    const Var y = ag::fold1d(c, 3, k2);
    EXPECT_EQ(shape_of(y.data), (Shape{1, 1, 3}));
    EXPECT_EQ(y.grad_fn->name(), "fold1d");
    backward(y, tensor({1, 1, 3}, {10, 20, 30}));
    EXPECT_EQ(grad_values(c), (Values{10, 20, 20, 30}));
  }
  {
    // A stride above the kernel leaves uncovered elements at zero.
    const Var x = leaf({1, 1, 5}, Values(5, 1.0));
    backward_ones(ag::unfold1d(x, ag::Window1d{1, 2, 0, 1}));
    EXPECT_EQ(grad_values(x), (Values{1, 0, 1, 0, 1}));
  }
}

std::vector<Case> fold_cases() {
  const ag::Window2d w2{2, 2, 1, 2, 1, 0, 1, 1};
  return {
      {"unfold1d", {{{2, 2, 6}, -1, 1}},
       [](const std::vector<Var>& v) { return ag::unfold1d(v[0], ag::Window1d{3, 2, 1, 1}); }},
      {"unfold2d", {{{1, 2, 4, 5}, -1, 1}}, [w2](const std::vector<Var>& v) { return ag::unfold2d(v[0], w2); }},
      {"fold1d", {{{2, 6, 3}, -1, 1}},
       [](const std::vector<Var>& v) { return ag::fold1d(v[0], 6, ag::Window1d{3, 2, 1, 1}); }},
      {"fold2d", {{{1, 8, 10}, -1, 1}}, [w2](const std::vector<Var>& v) { return ag::fold2d(v[0], 4, 5, w2); }},
  };
}

TEST(NnGradientCheck, FoldAndUnfold) {
  for (const Case& c : fold_cases())
    for (bool dense : {true, false}) check(c, dense);
}

}  // namespace

namespace {

// Every family's forward and backward, large enough for the task runtime, run normally and inside an indexed
// region (everything inline on the calling thread): the bits must not depend on the number of workers.
TEST(NnNodes, InlineAndParallelRunsGiveTheSameBits) {
  const std::vector<Case> cases = {
      {"softmax", {{{64, 2048}, -3, 3}}, [](const std::vector<Var>& v) { return ag::softmax(v[0], -1); }},
      {"softmax axis 0", {{{256, 512}, -3, 3}}, [](const std::vector<Var>& v) { return ag::softmax(v[0], 0); }},
      {"log_softmax", {{{64, 2048}, -3, 3}}, [](const std::vector<Var>& v) { return ag::log_softmax(v[0], 1); }},
      {"layernorm", {{{512, 256}, -2, 2}, {{256}, 0.5, 1.5}, {{256}, -1, 1}},
       [](const std::vector<Var>& v) { return layer_norm(v[0], v[1], v[2], 1e-5); }},
      {"batchnorm2d", {{{4, 8, 32, 32}, -2, 2}, {{8}, 0.5, 1.5}, {{8}, -1, 1}},
       [](const std::vector<Var>& v) { return batch_norm<2>(v[0], v[1], v[2], 1e-5); }},
      {"unfold2d", {{{2, 4, 40, 40}, -1, 1}},
       [](const std::vector<Var>& v) { return ag::unfold2d(v[0], ag::Window2d{3, 3, 1, 1, 1, 1, 1, 1}); }},
      {"fold2d", {{{2, 18, 1600}, -1, 1}},
       [](const std::vector<Var>& v) { return ag::fold2d(v[0], 40, 40, ag::Window2d{3, 3, 1, 1, 1, 1, 1, 1}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&] {
      std::vector<Var> leaves;
      for (std::size_t i = 0; i < c.inputs.size(); ++i)
        leaves.push_back(leaf(c.inputs[i].shape, sample(count(c.inputs[i].shape), c.inputs[i].lo, c.inputs[i].hi, i + 1)));
      const Var y = c.f(leaves);
      backward(y, tensor(shape_of(y.data), sample(y.data.numel(), -1, 1, 99)));
      std::vector<std::vector<std::uint64_t>> out{orlix_test::bits(values(y.data))};
      for (const Var& l : leaves) out.push_back(orlix_test::bits(grad_values(l)));
      return out;
    };
    const auto parallel = run();
    palvar::RegionScope inline_region;
    EXPECT_EQ(run(), parallel);
  }
}

// Under no_grad no recorder makes a node or a grad slot, whatever its inputs require.
TEST(NnNodes, NoGradRecordsNothing) {
  const Var x3 = leaf({2, 3, 8}, sample(48, -1, 1, 1));
  const Var w = leaf({8}, sample(8, 0.5, 1.5, 2));
  const Var b = leaf({8}, sample(8, -1, 1, 3));
  const Var x2 = leaf({6, 8}, sample(48, -1, 1, 4));
  const Var table = leaf({5, 2}, sample(10, -1, 1, 5));
  orlix::NoGradGuard no_grad;
  const std::vector<std::pair<std::string, Var>> results = {
      {"attention", attend(x3, x3, x3, nullptr, 0.5)},
      {"layernorm", layer_norm(x2, w, b, 1e-5)},
      {"rmsnorm", rms_norm(x2, w, 1e-8)},
      {"batchnorm1d", batch_norm<1>(leaf({2, 8, 3}, sample(48, -1, 1, 6)), w, b, 1e-5)},
      {"embedding", lookup(table, tensor({2}, {1, 4}), std::nullopt)},
      {"unfold1d", ag::unfold1d(x3, ag::Window1d{2, 1, 0, 1})},
      {"fold1d", ag::fold1d(x3, 9, ag::Window1d{3, 1, 0, 1})},
  };
  for (const auto& [name, r] : results) {
    EXPECT_FALSE(r.requires_grad()) << name;
    EXPECT_EQ(r.grad_fn, nullptr) << name;
  }
}

}  // namespace
