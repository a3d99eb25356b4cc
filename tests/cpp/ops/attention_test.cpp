// Attention: forward against a naive softmax(q k^T scale) v, the causal and mask rules, the worked edge cases,
// a same-order reference at the parallel threshold, the backward against finite differences, views, and the
// shape checks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "conv_test_support.hpp"
#include "core/dtype.hpp"
#include "failure_capture.hpp"
#include "ops/attention.hpp"
#include "ops/detail/attention_kernels.hpp"
#include "simd/isa.hpp"

namespace {

using namespace nn_test;

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Plain softmax attention: rows of probabilities and outputs, exclusions as -inf.
std::pair<std::vector<double>, std::vector<double>> naive(const TensorData& q, const TensorData& k, const TensorData& v,
                                                          const std::function<bool(std::uint64_t, std::uint64_t, std::uint64_t)>& keep,
                                                          double scale) {
  const std::uint64_t B = q.shape()[0], lq = q.shape()[1], d = q.shape()[2], lk = k.shape()[1], dv = v.shape()[2];
  std::vector<double> out(B * lq * dv, 0.0), p(B * lq * lk, 0.0);
  for (std::uint64_t b = 0; b < B; ++b)
    for (std::uint64_t i = 0; i < lq; ++i) {
      std::vector<double> s(lk);
      double m = -INFINITY, sum = 0;
      for (std::uint64_t j = 0; j < lk; ++j) {
        double dot = 0;
        for (std::uint64_t e = 0; e < d; ++e) dot += at(q, {b, i, e}) * at(k, {b, j, e});
        s[j] = keep(b, i, j) ? dot * scale : -INFINITY;
        m = std::max(m, s[j]);
      }
      for (std::uint64_t j = 0; j < lk; ++j) sum += (s[j] = std::exp(s[j] - m));
      for (std::uint64_t j = 0; j < lk; ++j) {
        p[(b * lq + i) * lk + j] = s[j] / sum;
        for (std::uint64_t e = 0; e < dv; ++e) out[(b * lq + i) * dv + e] += s[j] / sum * at(v, {b, j, e});
      }
    }
  return {out, p};
}

// 0.0 + x for each element: the step that turns a written gradient into the zero-based one.
std::vector<double> plus_zero(std::vector<double> v) {
  for (double& x : v) x = 0.0 + x;
  return v;
}

TEST(Attention, ForwardMatchesNaiveSoftmax) {
  const std::uint64_t B = 4, lq = 5, lk = 6, d = 7, dv = 3;
  TensorData q = random_tensor({B, lq, d}, 1), k = random_tensor({B, lk, d}, 2), v = random_tensor({B, lk, dv}, 3);
  TensorData mask1 = from_values({lk}, {1, 0, 1, kNan, -0.0, 2});
  TensorData mask2 = from_values({2, lk}, {1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 0});
  struct Case {
    const char* name;
    const TensorData* mask;
    bool causal;
    std::function<bool(std::uint64_t, std::uint64_t, std::uint64_t)> keep;
  };
  const std::vector<double> m1 = values(mask1), m2 = values(mask2);
  const std::vector<Case> cases = {
      {"plain", nullptr, false, [](auto, auto, auto) { return true; }},
      {"causal", nullptr, true, [](auto, auto i, auto j) { return j <= i; }},
      {"mask rank 1 (NaN keeps, -0 excludes)", &mask1, false, [&](auto, auto, auto j) { return m1[j] != 0.0; }},
      {"mask [2, Lk] shared by groups of 2 batch items", &mask2, true,
       [&](auto b, auto i, auto j) { return j <= i && m2[(b / 2) * lk + j] != 0.0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, probs] = orlix_ops::sdp_attention(q, k, v, c.mask, c.causal, 0.37);
    auto [want_out, want_p] = naive(q, k, v, c.keep, 0.37);
    expect_near_all(values(out), want_out, 1e-12);
    expect_near_all(values(probs), want_p, 1e-12);
    // Non-dense operands (and a non-dense mask) give the same bits as dense ones.
    TensorData mask_view = c.mask ? strided_copy(*c.mask) : TensorData();
    auto [out_s, probs_s] = orlix_ops::sdp_attention(strided_copy(q), strided_copy(k), strided_copy(v),
                                                     c.mask ? &mask_view : nullptr, c.causal, 0.37);
    expect_bits_equal(values(out_s), values(out));
    expect_bits_equal(values(probs_s), values(probs));
    // Without the probabilities: the output's bits, dense or not.
    expect_bits_equal(values(orlix_ops::sdp_attention_output(q, k, v, c.mask, c.causal, 0.37)), values(out));
    expect_bits_equal(values(orlix_ops::sdp_attention_output(strided_copy(q), strided_copy(k), strided_copy(v),
                                                             c.mask ? &mask_view : nullptr, c.causal, 0.37)),
                      values(out));
  }
}

TEST(Attention, WorkedEdgeCases) {
  // Causal, Lq = Lk = 3: row i has weight exactly on keys 0 .. i; row 0's output is value row 0.
  TensorData q = random_tensor({1, 3, 2}, 5), k = random_tensor({1, 3, 2}, 6), v = random_tensor({1, 3, 2}, 7);
  auto [out, p] = orlix_ops::sdp_attention(q, k, v, nullptr, true, 1.0);
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(at(p, {0, i, j}) > 0.0, j <= i);
  EXPECT_EQ(at(out, {0, 0, 0}), at(v, {0, 0, 0}));
  EXPECT_EQ(at(out, {0, 0, 1}), at(v, {0, 0, 1}));

  // A fully excluded row is NaN in both results.
  TensorData none = from_values({3}, {0, 0, 0});
  auto [on, pn] = orlix_ops::sdp_attention(q, k, v, &none, false, 1.0);
  for (double x : values(on)) EXPECT_TRUE(std::isnan(x));
  for (double x : values(pn)) EXPECT_TRUE(std::isnan(x));

  // Lk = 0: zero output rows and empty probability rows; no rows at all: two empty tensors.
  auto [o0, p0] = orlix_ops::sdp_attention(random_tensor({2, 2, 3}, 1), TensorData::zeros({2, 0, 3}),
                                           TensorData::zeros({2, 0, 4}), nullptr, false, 1.0);
  EXPECT_EQ(values(o0), std::vector<double>(16, 0.0));
  EXPECT_EQ(values(orlix_ops::sdp_attention_output(random_tensor({2, 2, 3}, 1), TensorData::zeros({2, 0, 3}),
                                                   TensorData::zeros({2, 0, 4}), nullptr, false, 1.0)),
            std::vector<double>(16, 0.0));
  EXPECT_EQ(orlix::format_list(p0.shape()), "[2, 2, 0]");
  auto [oe, pe] = orlix_ops::sdp_attention(TensorData::zeros({0, 2, 3}), TensorData::zeros({0, 2, 3}),
                                           TensorData::zeros({0, 2, 1}), nullptr, false, 1.0);
  EXPECT_EQ(oe.numel() + pe.numel(), 0u);

  // D = 0: equal probabilities and the mean of the value rows.
  TensorData vv = from_values({1, 4, 1}, {1, 2, 3, 6});
  auto [od, pd] = orlix_ops::sdp_attention(TensorData::zeros({1, 2, 0}), TensorData::zeros({1, 4, 0}), vv, nullptr,
                                           false, 1.0);
  EXPECT_EQ(values(pd), std::vector<double>(8, 0.25));
  EXPECT_EQ(values(od), (std::vector<double>{3, 3}));
  EXPECT_EQ(values(orlix_ops::sdp_attention_output(TensorData::zeros({1, 2, 0}), TensorData::zeros({1, 4, 0}), vv,
                                                   nullptr, false, 1.0)),
            (std::vector<double>{3, 3}));

  // Mask [2, Lk] with B = 8 (four heads): items 0-3 use row 0, items 4-7 row 1.
  TensorData qb = random_tensor({8, 1, 2}, 1), kb = random_tensor({8, 2, 2}, 2), vb = random_tensor({8, 2, 1}, 3);
  TensorData m = from_values({2, 2}, {1, 0, 0, 1});
  auto [ob, pb] = orlix_ops::sdp_attention(qb, kb, vb, &m, false, 1.0);
  for (std::uint64_t b = 0; b < 8; ++b) {
    EXPECT_EQ(at(pb, {b, 0, 0}), b < 4 ? 1.0 : 0.0);
    EXPECT_EQ(at(ob, {b, 0, 0}), at(vb, {b, b < 4 ? 0u : 1u, 0}));
  }
}

struct AttentionShape {
  std::uint64_t B, lq, lk, d, dv;
};

// The row kernel's own order, causal: scores by dot_slice times scale, max, exp, sum, one reciprocal, and the
// output as acc = p * v + acc over keys. Fills the probabilities p [B, lq, lk] and the output o [B, lq, dv].
void causal_reference(const std::vector<double>& qv, const std::vector<double>& kv, const std::vector<double>& vv,
                      const AttentionShape& shape, double scale, std::vector<double>& p, std::vector<double>& o) {
  const auto [B, lq, lk, d, dv] = shape;
  p.assign(B * lq * lk, 0.0);
  o.assign(B * lq * dv, 0.0);
  for (std::uint64_t r = 0; r < B * lq; ++r) {
    const std::uint64_t b = r / lq, i = r % lq;
    double* pr = p.data() + r * lk;
    double m = -INFINITY, sum = 0.0;
    for (std::uint64_t j = 0; j < lk; ++j) {
      pr[j] = j > i ? -INFINITY
                    : orlix::Float::dot_slice(std::span<const double>(qv.data() + r * d, d),
                                              std::span<const double>(kv.data() + (b * lk + j) * d, d)) * scale;
      if (pr[j] > m) m = pr[j];
    }
    for (std::uint64_t j = 0; j < lk; ++j) sum += (pr[j] = std::exp(pr[j] - m));
    const double inv = 1.0 / sum;
    for (std::uint64_t j = 0; j < lk; ++j) pr[j] = pr[j] * inv;
    for (std::uint64_t e = 0; e < dv; ++e) {
      double acc = 0.0;
      for (std::uint64_t j = 0; j < lk; ++j) acc = pr[j] * vv[(b * lk + j) * dv + e] + acc;
      o[r * dv + e] = acc;
    }
  }
}

// The row kernel's own order (causal_reference), its rows split over the workers.
TEST(Attention, SplitRowsEqualSameOrderReference) {
  const std::uint64_t B = 2, lq = 2048, lk = 5, d = 3, dv = 2;  // 4,096 rows
  TensorData q = random_tensor({B, lq, d}, 11), k = random_tensor({B, lk, d}, 12), v = random_tensor({B, lk, dv}, 13);
  const std::uint64_t before = executor_completed();
  auto [out, p] = orlix_ops::sdp_attention(q, k, v, nullptr, true, 0.5);
  EXPECT_TRUE(executor_ran_tasks_since(before));
  std::vector<double> want_o, want_p;
  causal_reference(values(q), values(k), values(v), {B, lq, lk, d, dv}, 0.5, want_p, want_o);
  expect_bits_equal(values(p), want_p);
  expect_bits_equal(values(out), want_o);
  // The output alone (probabilities in per-block scratch, rows split over the workers): the same bits.
  const std::uint64_t before_alone = executor_completed();
  expect_bits_equal(values(orlix_ops::sdp_attention_output(q, k, v, nullptr, true, 0.5)), want_o);
  EXPECT_TRUE(executor_ran_tasks_since(before_alone));
}

// The Part's per-element loops, forward and backward, for comparison to the bit: the products run blocked over
// rows in registers on every instruction set, which must change no element's order of terms.
TEST(Attention, BlockedProductsKeepThePerElementOrderOnEveryIsa) {
  // Remainders of every tile and block; more keys than one key group of the score tiles, with a causal block
  // whose rows keep different key counts; enough batch items and rows for the backward to share out whole items.
  for (const AttentionShape& shape :
       {AttentionShape{2, 37, 19, 70, 21}, AttentionShape{1, 20, 45, 64, 8}, AttentionShape{34, 121, 19, 9, 5}}) {
    const auto [B, lq, lk, d, dv] = shape;
    SCOPED_TRACE("lk " + std::to_string(lk));
    const double sc = 0.37;
    const TensorData q = random_tensor({B, lq, d}, 31), k = random_tensor({B, lk, d}, 32),
                     v = random_tensor({B, lk, dv}, 33), g = random_tensor({B, lq, dv}, 34);
    const auto qv = values(q), kv = values(k), vv = values(v), gv = values(g);
    auto dot = [](const double* a, const double* b, std::uint64_t n) {
      return orlix::Float::dot_slice(std::span<const double>(a, n), std::span<const double>(b, n));
    };
    for (tavrel::Isa isa : tavrel::runnable_isas()) {
      SCOPED_TRACE(tavrel::isa_name(isa));
      tavrel::ScopedIsa forced(isa);
      std::vector<double> p, o, ds(B * lq * lk), dq(B * lq * d, 0.0), dk(B * lk * d, 0.0), dvv(B * lk * dv, 0.0);
      causal_reference(qv, kv, vv, shape, sc, p, o);
      for (std::uint64_t r = 0; r < B * lq; ++r) {
        const std::uint64_t b = r / lq;
        const double* pr = p.data() + r * lk;
        std::vector<double> dp(lk);
        for (std::uint64_t j = 0; j < lk; ++j) dp[j] = dot(gv.data() + r * dv, vv.data() + (b * lk + j) * dv, dv);
        const double gs = dot(pr, dp.data(), lk);
        for (std::uint64_t j = 0; j < lk; ++j) ds[r * lk + j] = (dp[j] - gs) * pr[j];
        for (std::uint64_t e = 0; e < d; ++e) {
          double t = 0.0;
          for (std::uint64_t j = 0; j < lk; ++j) t = ds[r * lk + j] * kv[(b * lk + j) * d + e] + t;
          dq[r * d + e] += t * sc;
        }
      }
      for (std::uint64_t s = 0; s < B * lk; ++s) {
        const std::uint64_t b = s / lk, j = s % lk;
        for (std::uint64_t e = 0; e < d; ++e) {
          double h = 0.0;
          for (std::uint64_t i = 0; i < lq; ++i) h = ds[(b * lq + i) * lk + j] * qv[(b * lq + i) * d + e] + h;
          dk[s * d + e] += h * sc;
        }
        for (std::uint64_t e = 0; e < dv; ++e) {
          double w = 0.0;
          for (std::uint64_t i = 0; i < lq; ++i) w = p[(b * lq + i) * lk + j] * gv[(b * lq + i) * dv + e] + w;
          dvv[s * dv + e] += w;
        }
      }
      auto [out, probs] = orlix_ops::sdp_attention(q, k, v, nullptr, true, sc);
      expect_bits_equal(values(probs), p);
      expect_bits_equal(values(out), o);
      expect_bits_equal(values(orlix_ops::sdp_attention_output(q, k, v, nullptr, true, sc)), o);
      TensorData tq = TensorData::zeros(q.shape()), tk = TensorData::zeros(k.shape()),
                 tv = TensorData::zeros(v.shape());
      orlix_ops::sdp_attention_backward(g, q, k, v, probs, sc, &tq, &tk, &tv);
      expect_bits_equal(values(tq), dq);
      expect_bits_equal(values(tk), dk);
      expect_bits_equal(values(tv), dvv);
      // Written once as new tensors: 0.0 + each element gives what adding into zeros gives.
      auto written = orlix_ops::sdp_attention_gradients(g, q, k, v, probs, sc, true, true, true);
      expect_bits_equal(plus_zero(values(*written.dq)), dq);
      expect_bits_equal(plus_zero(values(*written.dk)), dk);
      expect_bits_equal(plus_zero(values(*written.dv)), dvv);
      auto only_v = orlix_ops::sdp_attention_gradients(g, q, k, v, probs, sc, false, false, true);
      EXPECT_TRUE(!only_v.dq && !only_v.dk && only_v.dv);
      expect_bits_equal(plus_zero(values(*only_v.dv)), dvv);
    }
  }
}

// The row's largest score is found eight lanes at a time; the probabilities are those of the one-by-one search
// (a sequential reference) for every place of the largest score: in any lane or in the tail, as +0.0 and -0.0 in
// different lanes, beside NaN scores (never the largest), with +inf (a NaN row) and with every score -inf.
TEST(Attention, LargestScoreInAnyLaneGivesTheSequentialProbabilities) {
  const double inf = INFINITY;
  for (std::uint64_t lk : {1u, 7u, 8u, 9u, 16u, 17u, 23u}) {
    SCOPED_TRACE("lk " + std::to_string(lk));
    std::vector<std::vector<double>> rows;
    for (std::uint64_t at = 0; at < lk; ++at) {
      std::vector<double> row(lk);
      for (std::uint64_t j = 0; j < lk; ++j) row[j] = -0.25 * static_cast<double>((j * 5) % 7 + 1);
      row[at] = 0.75;
      rows.push_back(row);
      for (std::uint64_t j = 0; j < lk; ++j) row[j] = j % 3 == 2 ? kNan : -1.5 - static_cast<double>(j);
      row[at] = -0.0;
      row[(at + 9) % lk] = 0.0;  // the other zero, in another lane (or the same place when lk is small)
      rows.push_back(row);
      row[(at + 4) % lk] = inf;
      rows.push_back(row);
    }
    rows.push_back(std::vector<double>(lk, -inf));
    const std::uint64_t n = rows.size();
    std::vector<double> kv, qv(n, 1.0);
    // Item b is row b: one query of value 1 and keys of D = 1 holding the scores.
    for (const auto& row : rows) kv.insert(kv.end(), row.begin(), row.end());
    std::vector<double> vfull;
    for (std::uint64_t b = 0; b < n; ++b)
      for (std::uint64_t j = 0; j < lk; ++j) vfull.push_back(0.5 + static_cast<double>(j));
    const TensorData q = from_values({n, 1, 1}, qv), k = from_values({n, lk, 1}, kv), v = from_values({n, lk, 1}, vfull);
    for (bool causal : {false, true}) {
      SCOPED_TRACE(causal ? "causal" : "all keys");
      std::vector<double> want_p, want_o;
      for (std::uint64_t b = 0; b < n; ++b) {
        std::vector<double> pr(lk);
        double m = -INFINITY, sum = 0.0;
        for (std::uint64_t j = 0; j < lk; ++j) {
          pr[j] = causal && j > 0 ? -INFINITY : (1.0 * kv[b * lk + j]) * 1.0;  // one query row: key 0 alone
          if (pr[j] > m) m = pr[j];
        }
        for (std::uint64_t j = 0; j < lk; ++j) sum += (pr[j] = std::exp(pr[j] - m));
        const double inv = 1.0 / sum;
        double acc = 0.0;
        for (std::uint64_t j = 0; j < lk; ++j) acc = (pr[j] = pr[j] * inv) * vfull[b * lk + j] + acc;
        want_p.insert(want_p.end(), pr.begin(), pr.end());
        want_o.push_back(acc);
      }
      auto [out, probs] = orlix_ops::sdp_attention(q, k, v, nullptr, causal, 1.0);
      expect_bits_equal(values(probs), want_p);
      expect_bits_equal(values(out), want_o);
    }
  }
}

// [B, L, H·w] -> [B·H, L, w]: head h of sequence b becomes item b·H + h.
TensorData head_major(const TensorData& t, std::uint64_t H) {
  const std::uint64_t B = t.shape()[0], L = t.shape()[1], w = t.shape()[2] / H;
  const std::vector<double> x = values(t);
  std::vector<double> y(x.size());
  for (std::uint64_t b = 0; b < B; ++b)
    for (std::uint64_t h = 0; h < H; ++h)
      for (std::uint64_t i = 0; i < L; ++i)
        for (std::uint64_t e = 0; e < w; ++e) y[((b * H + h) * L + i) * w + e] = x[(b * L + i) * H * w + h * w + e];
  return from_values({B * H, L, w}, y);
}

// The other way: [B·H, L, w] -> the values of [B, L, H·w].
std::vector<double> merged(const TensorData& t, std::uint64_t H) {
  const std::uint64_t B = t.shape()[0] / H, L = t.shape()[1], w = t.shape()[2];
  const std::vector<double> x = values(t);
  std::vector<double> y(x.size());
  for (std::uint64_t b = 0; b < B; ++b)
    for (std::uint64_t h = 0; h < H; ++h)
      for (std::uint64_t i = 0; i < L; ++i)
        for (std::uint64_t e = 0; e < w; ++e) y[(b * L + i) * H * w + h * w + e] = x[((b * H + h) * L + i) * w + e];
  return y;
}

// The heads of [B, L, H·D] projections read in place (multi-head attention without head copies): the bits and
// failures of the head-major [B·H, L, D] copies, the output in the merged layout; every instruction set, masks of
// every form, causal rows, sizes split over the workers, Lk = 0 and D = 0.
TEST(Attention, HeadColumnsGiveTheBitsOfHeadMajorCopies) {
  struct HeadShape {
    std::uint64_t B, H, lq, lk, d, dv;
  };
  for (const HeadShape& s : {HeadShape{2, 3, 5, 7, 5, 3}, HeadShape{1, 8, 9, 45, 64, 64}, HeadShape{2, 4, 520, 37, 8, 6},
                             HeadShape{2, 2, 3, 0, 4, 2}, HeadShape{1, 2, 3, 4, 0, 3}}) {
    const auto [B, H, lq, lk, d, dv] = s;
    SCOPED_TRACE("B " + std::to_string(B) + " H " + std::to_string(H) + " lq " + std::to_string(lq) + " lk " +
                 std::to_string(lk));
    const TensorData q = random_tensor({B, lq, H * d}, 41), k = random_tensor({B, lk, H * d}, 42),
                     v = random_tensor({B, lk, H * dv}, 43);
    const TensorData qh = head_major(q, H), kh = head_major(k, H), vh = head_major(v, H);
    std::vector<double> keys(lk), items(B * H * lk);
    for (std::uint64_t j = 0; j < lk; ++j) keys[j] = j % 3 == 1 ? 0.0 : (j % 5 == 2 ? kNan : 1.0);
    for (std::uint64_t j = 0; j < items.size(); ++j) items[j] = j % 4 == 3 ? -0.0 : 2.0;
    const TensorData key_mask = from_values({lk}, keys), item_mask = from_values({B * H, lk}, items),
                     sequence_mask = from_values({B, lk}, std::vector<double>(items.begin(), items.begin() + B * lk));
    for (tavrel::Isa isa : tavrel::runnable_isas()) {
      SCOPED_TRACE(tavrel::isa_name(isa));
      tavrel::ScopedIsa forced(isa);
      for (const TensorData* mask : {static_cast<const TensorData*>(nullptr), &key_mask, &item_mask, &sequence_mask})
        for (bool causal : {false, true}) {
          const TensorData got = orlix_ops::sdp_attention_output_heads(q, k, v, H, mask, causal, 0.41);
          ASSERT_EQ(orlix::format_list(got.shape()), orlix::format_list(orlix::ShapeVec{B, lq, H * dv}));
          expect_bits_equal(values(got), merged(orlix_ops::sdp_attention_output(qh, kh, vh, mask, causal, 0.41), H));
        }
    }
  }
  // Views read in place (last axis of stride 1): column ranges of one fused [B, L, 3·H·D] projection at offsets,
  // and keys and values broadcast over the batch (stride 0); the bits of their dense copies, plain and by heads.
  {
    const std::uint64_t B = 3, H = 4, L = 70, d = 6;
    const TensorData fused = random_tensor({B, L, 3 * H * d}, 51), shared = random_tensor({1, L, 2 * H * d}, 52);
    auto columns = [](const TensorData& t, std::uint64_t b, std::uint64_t first, std::uint64_t count,
                      bool broadcast) {
      const auto& st = t.strides();
      return TensorData(orlix::Layout(orlix::ShapeVec{b, t.shape()[1], count},
                                      orlix::ShapeVec{broadcast ? 0 : st[0], st[1], 1}, t.offset() + first),
                        t.storage);
    };
    const TensorData q = columns(fused, B, 0, H * d, false), k = columns(fused, B, H * d, H * d, false),
                     v = columns(fused, B, 2 * H * d, H * d, false), kb = columns(shared, B, 0, H * d, true),
                     vb = columns(shared, B, H * d, H * d, true);
    for (bool causal : {false, true}) {
      for (const auto& [kk, vv] : {std::pair{&k, &v}, std::pair{&kb, &vb}}) {
        expect_bits_equal(values(orlix_ops::sdp_attention_output_heads(q, *kk, *vv, H, nullptr, causal, 0.3)),
                          values(orlix_ops::sdp_attention_output_heads(q.contiguous(), kk->contiguous(),
                                                                       vv->contiguous(), H, nullptr, causal, 0.3)));
        auto [out, probs] = orlix_ops::sdp_attention(q, *kk, *vv, nullptr, causal, 0.3);
        auto [want_out, want_probs] =
            orlix_ops::sdp_attention(q.contiguous(), kk->contiguous(), vv->contiguous(), nullptr, causal, 0.3);
        expect_bits_equal(values(out), values(want_out));
        expect_bits_equal(values(probs), values(want_probs));
      }
    }
  }
  // The mask's failures name the head-major extents, as the copies' would.
  const TensorData q = TensorData::zeros({2, 3, 8}), k = TensorData::zeros({2, 5, 8}), v = TensorData::zeros({2, 5, 8});
  const TensorData keys = TensorData::zeros({4}), batch = TensorData::zeros({3, 5});
  EXPECT_EQ(failure_text([&] { orlix_ops::sdp_attention_output_heads(q, k, v, 4, &keys, false, 1.0); }),
            "assertion `left == right` failed: sdp_attention: mask key extent must equal the key count\n  left: 4\n"
            " right: 5");
  EXPECT_EQ(failure_text([&] { orlix_ops::sdp_attention_output_heads(q, k, v, 4, &batch, false, 1.0); }),
            "sdp_attention: mask batch extent 3 must divide the batch extent 8");
}

// The recorded form of the heads read in place: the output and the probabilities of `sdp_attention_heads`, and
// the gradients of its backward (written as new tensors, and added into targets that hold values), in the heads'
// columns, give the bits of the head-major copies' calls merged back; every instruction set, masks, causal rows,
// signed zeros in the output gradient, items shared out whole and rows split over the workers, Lk = 0 and D = 0.
TEST(Attention, HeadColumnGradientsGiveTheBitsOfHeadMajorCopies) {
  struct HeadShape {
    std::uint64_t B, H, lq, lk, d, dv;
  };
  for (const HeadShape& s : {HeadShape{2, 3, 5, 7, 5, 3}, HeadShape{16, 4, 32, 32, 32, 32},
                             HeadShape{2, 4, 520, 37, 8, 6}, HeadShape{2, 2, 3, 0, 4, 2}, HeadShape{1, 2, 3, 4, 0, 3}}) {
    const auto [B, H, lq, lk, d, dv] = s;
    SCOPED_TRACE("B " + std::to_string(B) + " H " + std::to_string(H) + " lq " + std::to_string(lq) + " lk " +
                 std::to_string(lk));
    const TensorData q = random_tensor({B, lq, H * d}, 61), k = random_tensor({B, lk, H * d}, 62),
                     v = random_tensor({B, lk, H * dv}, 63);
    std::vector<double> gvals = values(random_tensor({B, lq, H * dv}, 64));
    for (std::uint64_t j = 0; j < gvals.size(); j += 7) gvals[j] = j % 2 == 0 ? -0.0 : 0.0;
    const TensorData g = from_values({B, lq, H * dv}, gvals);
    const TensorData qh = head_major(q, H), kh = head_major(k, H), vh = head_major(v, H), gh = head_major(g, H);
    std::vector<double> items(B * H * lk);
    for (std::uint64_t j = 0; j < items.size(); ++j) items[j] = j % 4 == 3 ? -0.0 : 2.0;
    const TensorData sequence_mask =
        from_values({B, lk}, std::vector<double>(items.begin(), items.begin() + B * lk));
    for (tavrel::Isa isa : tavrel::runnable_isas()) {
      SCOPED_TRACE(tavrel::isa_name(isa));
      tavrel::ScopedIsa forced(isa);
      for (const TensorData* mask : {static_cast<const TensorData*>(nullptr), &sequence_mask})
        for (bool causal : {false, true}) {
          auto [out, probs] = orlix_ops::sdp_attention_heads(q, k, v, H, mask, causal, 0.37);
          auto [want_out, want_probs] = orlix_ops::sdp_attention(qh, kh, vh, mask, causal, 0.37);
          ASSERT_EQ(orlix::format_list(out.shape()), orlix::format_list(orlix::ShapeVec{B, lq, H * dv}));
          expect_bits_equal(values(out), merged(want_out, H));
          expect_bits_equal(values(probs), values(want_probs));

          const orlix_ops::AttentionGrads got =
              orlix_ops::sdp_attention_heads_gradients(g, q, k, v, probs, H, 0.37, true, true, true);
          const orlix_ops::AttentionGrads want =
              orlix_ops::sdp_attention_gradients(gh, qh, kh, vh, want_probs, 0.37, true, true, true);
          expect_bits_equal(values(*got.dq), merged(*want.dq, H));
          expect_bits_equal(values(*got.dk), merged(*want.dk, H));
          expect_bits_equal(values(*got.dv), merged(*want.dv, H));

          // Added into targets that hold values: each target's heads take the head-major target's sums.
          TensorData tq = random_tensor({B, lq, H * d}, 71), tk = random_tensor({B, lk, H * d}, 72),
                     tv = random_tensor({B, lk, H * dv}, 73);
          TensorData tqh = head_major(tq, H), tkh = head_major(tk, H), tvh = head_major(tv, H);
          orlix_ops::sdp_attention_heads_backward(g, q, k, v, probs, H, 0.37, &tq, nullptr, &tv);
          orlix_ops::sdp_attention_backward(gh, qh, kh, vh, want_probs, 0.37, &tqh, nullptr, &tvh);
          expect_bits_equal(values(tq), merged(tqh, H));
          expect_bits_equal(values(tk), merged(tkh, H));
          expect_bits_equal(values(tv), merged(tvh, H));
        }
    }
  }
  // One head is the plain call; a gradient that is not of the merged output's shape is refused.
  const TensorData q = random_tensor({2, 3, 4}, 81), k = random_tensor({2, 5, 4}, 82), v = random_tensor({2, 5, 4}, 83);
  auto [out, probs] = orlix_ops::sdp_attention_heads(q, k, v, 1, nullptr, false, 0.5);
  const orlix_ops::AttentionGrads one =
      orlix_ops::sdp_attention_heads_gradients(q, q, k, v, probs, 1, 0.5, true, false, true);
  const orlix_ops::AttentionGrads plain = orlix_ops::sdp_attention_gradients(q, q, k, v, probs, 0.5, true, false, true);
  expect_bits_equal(values(*one.dq), values(*plain.dq));
  expect_bits_equal(values(*one.dv), values(*plain.dv));
  EXPECT_FALSE(one.dk.has_value());
  EXPECT_EQ(failure_text([&] {
              orlix_ops::sdp_attention_heads_gradients(random_tensor({2, 3, 12}, 84), random_tensor({2, 3, 8}, 85),
                                                       random_tensor({2, 5, 8}, 86), random_tensor({2, 5, 8}, 87),
                                                       TensorData::zeros({8, 3, 5}), 4, 1.0, true, true, true);
            }),
            "assertion `left == right` failed: sdp_attention_backward: output gradient shape\n  left: [2, 3, 12]\n"
            " right: [2, 3, 8]");
}

// The block member of the dot products: every element is dot_slice's, to the bit, on every instruction set, for
// lengths below, at and between the vector widths and their four-accumulator blocks, tails of single terms,
// blocks of rows and key groups with remainders, and values whose sums are NaN, infinite, signed zero or
// subnormal (a NaN compares as a NaN: its payload is not fixed).
TEST(Attention, BlockDotProductsGiveTheBitsOfDotSlice) {
  const double specials[] = {-0.0, 0.0, kNan, INFINITY, -INFINITY, 5e-324, -1e308, 1e308};
  struct Case {
    std::uint64_t rows, count, n;
  };
  const Case cases[] = {{1, 1, 0},  {3, 5, 1},   {5, 3, 3},   {4, 2, 4},   {7, 9, 8},    {9, 7, 20},  {4, 8, 32},
                        {6, 33, 64}, {16, 70, 64}, {5, 37, 70}, {13, 11, 136}, {2, 66, 200}};
  std::uint64_t seed = 1;
  for (tavrel::Isa isa : tavrel::runnable_isas()) {
    SCOPED_TRACE(tavrel::isa_name(isa));
    tavrel::ScopedIsa forced(isa);
    const auto& kern = orlix_ops::nn_detail::kAttentionKernels.current();
    for (const Case& c : cases) {
      SCOPED_TRACE("rows " + std::to_string(c.rows) + " count " + std::to_string(c.count) + " n " +
                   std::to_string(c.n));
      // Rows with a stride beyond their length, and some rows seeded with special values.
      const std::uint64_t lda = c.n + 3, ldb = c.n + 1, ldo = c.count + 2;
      std::vector<double> a = values(random_tensor({c.rows * lda + 1}, ++seed));
      std::vector<double> b = values(random_tensor({c.count * ldb + 1}, ++seed));
      for (std::uint64_t r = 1; r < c.rows; r += 3)
        if (c.n > 0) a[r * lda + (r * 7) % c.n] = specials[r % std::size(specials)];
      for (std::uint64_t j = 2; j < c.count; j += 5)
        if (c.n > 0) b[j * ldb + (j * 5) % c.n] = specials[(j + 4) % std::size(specials)];
      std::vector<double> out(c.rows * ldo, -7.0);
      kern.score_block(a.data(), lda, c.rows, b.data(), ldb, c.count, c.n, out.data(), ldo);
      std::vector<double> got, want;
      for (std::uint64_t r = 0; r < c.rows; ++r)
        for (std::uint64_t j = 0; j < ldo; ++j) {
          got.push_back(out[r * ldo + j]);
          want.push_back(j < c.count ? orlix::Float::dot_slice(std::span<const double>(a.data() + r * lda, c.n),
                                                               std::span<const double>(b.data() + j * ldb, c.n))
                                     : -7.0);
        }
      expect_bits_equal(got, want);
    }
  }
}

// Gradients written as new tensors where nothing is summed: no keys (dq is 0 · scale, so -0.0 for a negative
// scale, which the zero-based form turns into +0.0) and no queries (dk and dv are empty sums).
TEST(Attention, WrittenGradientsOfEmptySums) {
  const TensorData q = random_tensor({2, 3, 4}, 41), k0 = TensorData::zeros({2, 0, 4}), v0 = TensorData::zeros({2, 0, 5});
  const TensorData g = random_tensor({2, 3, 5}, 42);
  auto [out, p] = orlix_ops::sdp_attention(q, k0, v0, nullptr, false, -0.5);
  auto w = orlix_ops::sdp_attention_gradients(g, q, k0, v0, p, -0.5, true, true, true);
  for (double x : values(*w.dq)) EXPECT_TRUE(x == 0.0);
  EXPECT_EQ(values(*w.dk).size() + values(*w.dv).size(), 0u);
  TensorData zq = TensorData::zeros(q.shape());
  orlix_ops::sdp_attention_backward(g, q, k0, v0, p, -0.5, &zq, nullptr, nullptr);
  expect_bits_equal(plus_zero(values(*w.dq)), values(zq));
  const TensorData q0 = TensorData::zeros({2, 0, 4}), k = random_tensor({2, 3, 4}, 43), v = random_tensor({2, 3, 5}, 44);
  auto [o0, p0] = orlix_ops::sdp_attention(q0, k, v, nullptr, false, 1.0);
  auto w0 = orlix_ops::sdp_attention_gradients(TensorData::zeros({2, 0, 5}), q0, k, v, p0, 1.0, true, true, true);
  EXPECT_EQ(values(*w0.dk), std::vector<double>(24, 0.0));
  EXPECT_EQ(values(*w0.dv), std::vector<double>(30, 0.0));
}

TEST(Attention, BackwardMatchesFiniteDifferences) {
  const std::uint64_t B = 2, lq = 3, lk = 4, d = 3, dv = 2;
  const double scale = 0.8;
  TensorData q = random_tensor({B, lq, d}, 21), k = random_tensor({B, lk, d}, 22), v = random_tensor({B, lk, dv}, 23);
  TensorData g = random_tensor({B, lq, dv}, 24);
  TensorData mask = from_values({lk}, {1, 1, 0, 1});
  const auto gv = values(g);
  for (bool causal : {false, true}) {
    SCOPED_TRACE(causal ? "causal and mask" : "mask");
    auto loss = [&](const TensorData& qq, const TensorData& kk, const TensorData& vv) {
      const auto o = values(orlix_ops::sdp_attention(qq, kk, vv, &mask, causal, scale).first);
      double s = 0;
      for (std::size_t i = 0; i < o.size(); ++i) s += o[i] * gv[i];
      return s;
    };
    TensorData P = orlix_ops::sdp_attention(q, k, v, &mask, causal, scale).second;
    TensorData dq = TensorData::zeros(q.shape()), dk = TensorData::zeros(k.shape()), dvt = TensorData::zeros(v.shape());
    orlix_ops::sdp_attention_backward(g, q, k, v, P, scale, &dq, &dk, &dvt);
    const TensorData* ops[3] = {&q, &k, &v};
    const TensorData* grads[3] = {&dq, &dk, &dvt};
    for (int w = 0; w < 3; ++w) {
      const auto base = values(*ops[w]);
      std::vector<double> num(base.size());
      for (std::size_t i = 0; i < base.size(); ++i) {
        auto shifted = [&](double h) {
          std::vector<double> t = base;
          t[i] += h;
          TensorData tt = from_values(ops[w]->shape(), t);
          return loss(w == 0 ? tt : q, w == 1 ? tt : k, w == 2 ? tt : v);
        };
        num[i] = (shifted(1e-6) - shifted(-1e-6)) / 2e-6;
      }
      expect_near_all(values(*grads[w]), num, 1e-7);
    }
    // Non-dense operands and targets (views written through their layouts) give the same bits.
    TensorData dq2 = strided_copy(TensorData::zeros(q.shape())), dk2 = strided_copy(TensorData::zeros(k.shape())),
               dv2 = strided_copy(TensorData::zeros(v.shape()));
    orlix_ops::sdp_attention_backward(strided_copy(g), strided_copy(q), strided_copy(k), strided_copy(v),
                                      strided_copy(P), scale, &dq2, &dk2, &dv2);
    expect_bits_equal(values(dq2), values(dq));
    expect_bits_equal(values(dk2), values(dk));
    expect_bits_equal(values(dv2), values(dvt));
  }
}

TEST(Attention, BackwardTargetsAccumulate) {
  TensorData q = random_tensor({1, 2, 2}, 1), k = random_tensor({1, 3, 2}, 2), v = random_tensor({1, 3, 2}, 3);
  TensorData g = random_tensor({1, 2, 2}, 4);
  TensorData P = orlix_ops::sdp_attention(q, k, v, nullptr, false, 1.0).second;
  // Only dv: P^T G is added into it; the other gradients are not computed.
  TensorData dv = TensorData::zeros({1, 3, 2});
  orlix_ops::sdp_attention_backward(g, q, k, v, P, 1.0, nullptr, nullptr, &dv);
  const auto pv = values(P), gv = values(g);
  std::vector<double> want(6);
  for (int j = 0; j < 3; ++j)
    for (int e = 0; e < 2; ++e) want[j * 2 + e] = 0.0 + (pv[0 * 3 + j] * gv[e] + pv[1 * 3 + j] * gv[2 + e]);
  expect_near_all(values(dv), want, 1e-15);
  // Twice into the same target adds twice.
  const auto once = values(dv);
  orlix_ops::sdp_attention_backward(g, q, k, v, P, 1.0, nullptr, nullptr, &dv);
  const auto twice = values(dv);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(twice[i], once[i] + once[i]);
  // No target: nothing happens (not even the shape checks).
  orlix_ops::sdp_attention_backward(g, q, k, v, TensorData::zeros({1}), 1.0, nullptr, nullptr, nullptr);
}

TEST(Attention, RejectsInconsistentShapes) {
  TensorData q = TensorData::zeros({4, 2, 3}), k = TensorData::zeros({4, 5, 3}), v = TensorData::zeros({4, 5, 2});
  TensorData mask_keys = TensorData::zeros({4});
  TensorData mask_batch = TensorData::zeros({3, 5});
  TensorData k_bad = TensorData::zeros({2, 5, 3});
  TensorData P = TensorData::zeros({4, 2, 5}), g_bad = TensorData::zeros({4, 2, 3});
  TensorData dq = TensorData::zeros({4, 2, 3});
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"mask key extent", [&] { orlix_ops::sdp_attention(q, k, v, &mask_keys, false, 1.0); },
       "assertion `left == right` failed: sdp_attention: mask key extent must equal the key count\n  left: 4\n right: 5"},
      {"mask batch extent", [&] { orlix_ops::sdp_attention(q, k, v, &mask_batch, false, 1.0); },
       "sdp_attention: mask batch extent 3 must divide the batch extent 4"},
      {"k batch", [&] { orlix_ops::sdp_attention(q, k_bad, v, nullptr, false, 1.0); },
       "assertion `left == right` failed: sdp_attention: k batch extent must equal q's\n  left: 2\n right: 4"},
      {"q rank", [&] { orlix_ops::sdp_attention(TensorData::zeros({2, 3}), k, v, nullptr, false, 1.0); },
       "index out of bounds: the len is 2 but the index is 2"},
      {"output gradient", [&] { orlix_ops::sdp_attention_backward(g_bad, q, k, v, P, 1.0, &dq, nullptr, nullptr); },
       "assertion `left == right` failed: sdp_attention_backward: output gradient shape\n  left: [4, 2, 3]\n"
       " right: [4, 2, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(c.call), c.text);
  }
}

}  // namespace
