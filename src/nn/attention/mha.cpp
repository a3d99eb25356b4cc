#include "nn/attention/mha.hpp"

#include <array>
#include <cmath>
#include <string>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/nn/attention.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "autograd/ops/unary.hpp"
#include "base/diag.hpp"
#include "base/failure.hpp"
#include "nn/checks.hpp"
#include "nn/init.hpp"
#include "nn/linear.hpp"
#include "ops/attention.hpp"

namespace orlix_nn {

using orlix::TensorData;
using orlix::Var;

namespace {

constexpr std::uint64_t kWeightSeed = 42;

void require_supported(std::uint64_t num_heads) {
  if (!head_exponent(num_heads)) {
    orlix::invariant_failure("MultiHeadAttention: unsupported head count " + std::to_string(num_heads));
  }
}

void require_divisible(std::uint64_t d_model, std::uint64_t num_heads) {
  if (num_heads > 1 && d_model % num_heads != 0) {
    orlix::invariant_failure("MultiHeadAttention: d_model (" + std::to_string(d_model) + ") must be divisible by H (" +
                             std::to_string(num_heads) + ")");
  }
}

Var attend(std::uint64_t num_heads, const Var& query, const Var& key, const Var& value, const MhaWeights& w,
           const Var* mask, bool causal) {
  require_supported(num_heads);
  const orlix::ShapeVec& wq_shape = w.w_q->data.shape();
  if (wq_shape.size() != 2 || wq_shape[0] != wq_shape[1]) {
    orlix::invariant_failure("MultiHeadAttention: w_q must be square [d_model, d_model], got shape Shape(" +
                             orlix::diag_string(wq_shape) + ")");
  }
  const std::uint64_t d = wq_shape[0];
  require_divisible(d, num_heads);
  const std::uint64_t b = extent(query.data.shape(), 0);
  const std::uint64_t lq = extent(query.data.shape(), 1);
  const std::uint64_t lk = extent(key.data.shape(), 1);
  const std::uint64_t hd = d / num_heads;

  const Var q = mha_project(query, *w.w_q, w.b_q, b, lq, d);
  const Var k = mha_project(key, *w.w_k, w.b_k, b, lk, d);
  const Var v = mha_project(value, *w.w_v, w.b_v, b, lk, d);
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  // The attention reads each head straight from the projections' columns and writes its output rows into the
  // merged layout, and its gradients come back in the projections' layout: the head-major copies of q, k and v,
  // the merging copy and their reshape and permute nodes (forward and backward) are never made, with the same
  // values and gradients.
  const Var merged = orlix_autograd::sdp_attention_heads(q, k, v, num_heads, mask, scale, causal);
  return mha_project(merged, *w.w_o, w.b_o, b, lq, d);
}

}  // namespace

MhaWeights MhaWeights::of(const MhaParams& p) {
  auto opt = [](const std::optional<Var>& v) { return v ? &*v : nullptr; };
  return MhaWeights{&p.w_q, &p.w_k, &p.w_v, &p.w_o, opt(p.b_q), opt(p.b_k), opt(p.b_v), opt(p.b_o)};
}

Var square_weight_param(std::uint64_t d) {
  Var w = Var::leaf(TensorData::zeros_2d(d, d), true);
  const double bound = std::sqrt(6.0 / static_cast<double>(d));
  init_uniform_fill(w.data, -bound, bound, kWeightSeed);
  return w;
}

MhaParams mha_new(std::uint64_t num_heads, std::uint64_t d_model, bool bias) {
  require_supported(num_heads);
  require_divisible(d_model, num_heads);
  auto make_bias = [&]() -> std::optional<Var> {
    if (!bias) return std::nullopt;
    return Var::leaf(TensorData::zeros_1d(d_model), true);
  };
  MhaParams p;
  p.w_q = square_weight_param(d_model);
  p.b_q = make_bias();
  p.w_k = square_weight_param(d_model);
  p.b_k = make_bias();
  p.w_v = square_weight_param(d_model);
  p.b_v = make_bias();
  p.w_o = square_weight_param(d_model);
  p.b_o = make_bias();
  p.d_model = d_model;
  return p;
}

Var mha_project(const Var& x, const Var& w, const Var* b, std::uint64_t n, std::uint64_t count, std::uint64_t d) {
  const Var x2 = orlix_autograd::reshape_pair(x, n * count, d);
  Var y = orlix_autograd::matmul(x2, orlix_autograd::transpose_2d(w));
  if (b != nullptr) y = add_into_fresh(std::move(y), *b, true);
  return orlix_autograd::reshape_arr3(y, {n, count, d});
}

Var mha_forward(std::uint64_t num_heads, const Var& query, const Var& key, const Var& value, const MhaWeights& weights,
                const Var* mask) {
  return attend(num_heads, query, key, value, weights, mask, false);
}

Var mha_self_attention_causal(std::uint64_t num_heads, const Var& x, const MhaWeights& weights) {
  return attend(num_heads, x, x, x, weights, nullptr, true);
}

}  // namespace orlix_nn
