// The attention core: deterministic starts, the configuration validator's messages and order, causality of the
// causal self-attention, and attention over broadcast views (stride 0), which Python cannot make.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "autograd/backward.hpp"
#include "autograd/grad_mode.hpp"
#include "autograd/ops/all.hpp"
#include "autograd/ops/nn/attention.hpp"
#include "failure_capture.hpp"
#include "nn/attention/mha.hpp"
#include "nn/feed_forward.hpp"
#include "nn/transformer/config.hpp"
#include "nn/transformer/layers.hpp"
#include "tensor_values.hpp"

namespace {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
using orlix_test::bits;
using orlix_test::values;

TensorData random_data(ShapeVec shape, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  return TensorData::from_fn(std::move(shape), [&](std::uint64_t) { return u(gen); });
}

TEST(MhaCore, SquareWeightsAreSeededAndBounded) {
  const Var a = orlix_nn::square_weight_param(6), b = orlix_nn::square_weight_param(6);
  EXPECT_EQ(bits(values(a.data)), bits(values(b.data)));
  EXPECT_TRUE(a.requires_grad() && !a.grad_fn);
  const double bound = std::sqrt(6.0 / 6.0);
  for (double v : values(a.data)) EXPECT_TRUE(v >= -bound && v < bound);
  const orlix_nn::MhaParams p = orlix_nn::mha_new(2, 6, false);
  EXPECT_FALSE(p.b_q || p.b_k || p.b_v || p.b_o);
  EXPECT_EQ(bits(values(p.w_o.data)), bits(values(a.data)));
  EXPECT_NE(p.w_q.data.storage.as_f64().data(), p.w_k.data.storage.as_f64().data());  // own buffers
  EXPECT_EQ(failure_text([] { orlix_nn::mha_new(8, 12, true); }),
            "MultiHeadAttention: d_model (12) must be divisible by H (8)");
  EXPECT_EQ(orlix_nn::mha_new(1, 7, true).b_v->data.shape(), (ShapeVec{7}));  // one head: any width
}

TEST(MhaCore, HeadCountsAreThePowersOfTwoUpTo32) {
  for (std::uint64_t h = 0; h <= 70; ++h) {
    const bool supported = h == 1 || h == 2 || h == 4 || h == 8 || h == 16 || h == 32;
    EXPECT_EQ(orlix_nn::head_exponent(h).has_value(), supported) << h;
    if (supported) {
      EXPECT_EQ(std::uint64_t{1} << *orlix_nn::head_exponent(h), h);
    }
  }
}

TEST(MhaCore, ValidatorOrderAndMessages) {
  const double nan = std::nan("");
  struct Case {
    orlix_nn::ModelConfig config;
    const char* expected;  // null: accepted
  };
  const Case cases[] = {
      {{"PyMultiHeadAttention", 10, 3, {}, {}}, "PyMultiHeadAttention: d_model (10) must be divisible by num_heads (3)"},
      {{"PyMultiHeadAttention", 12, 3, {}, {}}, "PyMultiHeadAttention: unsupported num_heads=3; supported: 1,2,4,8,16,32"},
      {{"PyMultiHeadAttention", 64, 0, {}, {}}, "PyMultiHeadAttention: d_model (64) must be divisible by num_heads (0)"},
      {{"X", 0, 32, 0.0, {}}, nullptr},
      {{"X", 64, 0, 1.5, {}}, "X: dropout_p must be in [0.0, 1.0)"},
      {{"X", 64, 8, nan, {}}, "X: dropout_p must be in [0.0, 1.0)"},
      {{"X", 64, 8, -0.0, {}}, nullptr},
      {{"X", 64, 8, 0.999, 12}, nullptr},
      {{"X", 128, 64, 0.0, {}}, "X: unsupported num_heads=64; supported: 1,2,4,8,16,32"},
      {{"TransformerDecoder", 512, 3, 0.0, 6}, "TransformerDecoder: d_model (512) must be divisible by num_heads (3)"},
      {{"TransformerDecoder", 513, 3, 0.0, 6},
       "TransformerDecoder: unsupported (num_heads=3, num_layers=6); supported heads: 1,2,4,8,16,32 and layers: "
       "1,2,4,6,8,12"},
      {{"TransformerEncoder", 64, 8, 0.0, 0},
       "TransformerEncoder: unsupported (num_heads=8, num_layers=0); supported heads: 1,2,4,8,16,32 and layers: "
       "1,2,4,6,8,12"},
      {{"TransformerEncoder", 64, 8, 1.5, 7}, "TransformerEncoder: dropout_p must be in [0.0, 1.0)"},
  };
  for (const Case& c : cases) {
    const auto error = orlix_nn::config_error(c.config);
    if (c.expected == nullptr) {
      EXPECT_FALSE(error) << *error;
    } else {
      ASSERT_TRUE(error) << c.expected;
      EXPECT_EQ(*error, c.expected);
    }
  }
  for (std::uint64_t layers = 0; layers <= 13; ++layers) {
    const bool ok = layers == 1 || layers == 2 || layers == 4 || layers == 6 || layers == 8 || layers == 12;
    EXPECT_EQ(!orlix_nn::config_error({"S", 64, 8, 0.0, layers}), ok) << layers;
  }
  EXPECT_EQ(*orlix_nn::forward_heads_error("TransformerEncoderLayer", 3), "TransformerEncoderLayer: unsupported num_heads=3");
  EXPECT_FALSE(orlix_nn::forward_heads_error("TransformerEncoderLayer", 32));
}

TEST(MhaCore, CausalSelfAttentionNeverLooksAhead) {
  const orlix_nn::MhaParams p = orlix_nn::mha_new(2, 4, true);
  const orlix_nn::MhaWeights w = orlix_nn::MhaWeights::of(p);
  TensorData x = random_data({2, 5, 4}, 3);
  const std::vector<double> base = values(orlix_nn::mha_self_attention_causal(2, Var(x), w).data);
  TensorData changed = x.contiguous();
  std::span<double> e = changed.mut_elements();
  for (std::uint64_t f = 0; f < 4; ++f) e[(1 * 5 + 3) * 4 + f] += 10.0;  // batch 1, position 3
  const std::vector<double> after = values(orlix_nn::mha_self_attention_causal(2, Var(changed), w).data);
  for (std::uint64_t i = 0; i < base.size(); ++i) {
    const std::uint64_t batch = i / 20, pos = (i / 4) % 5;
    if (batch == 0 || pos < 3) {
      EXPECT_EQ(after[i], base[i]) << i;
    } else {
      EXPECT_NE(after[i], base[i]) << i;
    }
  }
  // The non-causal form sees every key.
  const std::vector<double> open = values(orlix_nn::mha_forward(2, Var(changed), Var(changed), Var(changed), w, nullptr).data);
  EXPECT_NE(open[(1 * 5 + 0) * 4], after[(1 * 5 + 0) * 4]);
}

TEST(TransformerCores, ConstructionOrderDecidesTheFailureReported) {
  EXPECT_EQ(failure_text([] { orlix_nn::decoder_layer_new(8, 12, 4, 1.0); }),
            "MultiHeadAttention: d_model (12) must be divisible by H (8)");
  EXPECT_EQ(failure_text([] { orlix_nn::encoder_layer_new(8, 16, 4, 1.0); }),
            "Dropout probability must be in [0.0, 1.0)");
  EXPECT_EQ(failure_text([] { orlix_nn::decoder_layer_new(8, 16, 4, std::nan("")); }),
            "Dropout probability must be in [0.0, 1.0)");
  const orlix_nn::DecoderLayer d = orlix_nn::decoder_layer_new(1, 3, 0, 0.0);  // one head: any width
  EXPECT_EQ(d.linear1.weight.data.shape(), (ShapeVec{0, 3}));
  // The view of an owned layer runs the forward; its probability is tested after the self-attention.
  const orlix_nn::EncoderLayer e = orlix_nn::encoder_layer_new(2, 4, 3, 0.0);
  orlix_nn::EncoderLayerWeights view = orlix_nn::weights_of(e);
  EXPECT_EQ(orlix_nn::encoder_layer_forward(2, view, Var(random_data({2, 3, 4}, 1))).data.shape(), (ShapeVec{2, 3, 4}));
  view.dropout_p = 1.0;
  EXPECT_EQ(failure_text([&] { orlix_nn::encoder_layer_forward(2, view, Var(random_data({2, 3, 4}, 1))); }),
            "Dropout probability must be in [0.0, 1.0)");
  EXPECT_EQ(failure_text([&] { orlix_nn::encoder_layer_forward(2, view, Var(random_data({3, 4}, 1))); }),
            "index out of bounds: the len is 2 but the index is 2");
}

// Broadcast views (stride 0 along repeated axes) as query, key, value and mask give the values and gradients of
// their dense copies; nothing reads outside the small buffers behind them.
TEST(SdpAttention, BroadcastViewsActAsTheirContiguousCopies) {
  const TensorData q_base = random_data({1, 3, 4}, 1);  // one batch row for all 3
  const TensorData k_base = random_data({3, 1, 4}, 2);  // one key row per batch row, for all 5 keys
  const TensorData v_base = random_data({3, 5, 1}, 3);  // one value feature for both
  const TensorData m_base = TensorData::from_vec({1, 5}, std::vector<double>{1, 0, 1, 1, 0});
  const TensorData q_view = q_base.broadcast_to({3, 3, 4});
  const TensorData k_view = k_base.broadcast_to({3, 5, 4});
  const TensorData v_view = v_base.broadcast_to({3, 5, 2});
  const TensorData m_view = m_base.broadcast_to({3, 5});
  for (const TensorData* t : {&q_view, &k_view, &v_view, &m_view}) ASSERT_FALSE(t->layout.is_dense_row_major());

  for (bool causal : {false, true}) {
    const Var q(q_view, orlix::new_grad_cell(q_view.shape()), {});
    const Var k(k_view, orlix::new_grad_cell(k_view.shape()), {});
    const Var v(v_view, orlix::new_grad_cell(v_view.shape()), {});
    const Var m(m_view);
    const Var qd(q_view.contiguous(), orlix::new_grad_cell(q_view.shape()), {});
    const Var kd(k_view.contiguous(), orlix::new_grad_cell(k_view.shape()), {});
    const Var vd(v_view.contiguous(), orlix::new_grad_cell(v_view.shape()), {});
    const Var md(m_view.contiguous());
    auto run = [&](const Var& a, const Var& b, const Var& c, const Var& mask) {
      return causal ? orlix_autograd::sdp_attention_causal(a, b, c, &mask, 0.5).first
                    : orlix_autograd::sdp_attention(a, b, c, &mask, 0.5).first;
    };
    const Var out = run(q, k, v, m), dense = run(qd, kd, vd, md);
    EXPECT_EQ(bits(values(out.data)), bits(values(dense.data)));
    orlix::backward_with_seed(out, random_data(out.data.shape(), 9));
    orlix::backward_with_seed(dense, random_data(dense.data.shape(), 9));
    EXPECT_EQ(bits(values(q.grad->snapshot())), bits(values(qd.grad->snapshot())));
    EXPECT_EQ(bits(values(k.grad->snapshot())), bits(values(kd.grad->snapshot())));
    EXPECT_EQ(bits(values(v.grad->snapshot())), bits(values(vd.grad->snapshot())));
  }
}

}  // namespace

namespace {

// The feed-forward block's bias sum and GELU run as one pass over the hidden rows; the graph is the one the
// separate steps record (the output's chain add <- matmul <- gelu <- add <- matmul, the parameters as leaves) and
// the values and gradients are theirs, bit for bit, with and without recording, split over the workers or not,
// and with a bias that must take the separate steps (a broadcast view).
TEST(FeedForwardCore, OnePassBiasAndGeluKeepTheGraphAndTheBits) {
  for (std::uint64_t rows : {3u, 150u}) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    auto make = [](ShapeVec shape, unsigned seed) { return Var::leaf(random_data(std::move(shape), seed), true); };
    orlix_nn::Linear l1{make({520, 16}, 1), make({520}, 2)}, l2{make({16, 520}, 3), make({16}, 4)};
    const Var x = make({rows, 16}, 5);
    const TensorData seed = random_data({rows, 16}, 6);
    const std::vector<const Var*> params = {&x, &l1.weight, &*l1.bias, &l2.weight, &*l2.bias};
    // The separate steps.
    auto separate = [&](const orlix_nn::Linear& first) {
      const Var h = orlix_autograd::add(orlix_autograd::matmul(x, orlix_autograd::transpose_2d(first.weight)),
                                        *first.bias);
      const Var a = orlix_autograd::gelu(h);
      return orlix_autograd::add(orlix_autograd::matmul(a, orlix_autograd::transpose_2d(l2.weight)), *l2.bias);
    };
    const Var want = separate(l1);
    orlix::backward_with_seed(want, seed);
    std::vector<std::vector<std::uint64_t>> want_grads;
    for (const Var* p : params) {
      want_grads.push_back(bits(values(p->grad->snapshot())));
      p->grad->replace(TensorData::zeros(p->data.shape()));
    }
    const Var got = orlix_nn::feed_forward(l1, l2, 0.0, x);
    EXPECT_EQ(bits(values(got.data)), bits(values(want.data)));
    const orlix::Node* node = got.grad_fn.get();
    for (const char* name : {"add", "matmul", "gelu", "add", "matmul"}) {
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->name(), name);
      node = node->inputs()[0].grad_fn.get();
    }
    EXPECT_EQ(node, nullptr);  // x, a leaf
    orlix::backward_with_seed(got, seed);
    std::size_t i = 0;
    for (const Var* p : params)
      EXPECT_EQ(bits(values(p->grad->snapshot())), want_grads[i++]) << i;
    {
      const orlix::NoGradGuard quiet;
      EXPECT_EQ(bits(values(orlix_nn::feed_forward(l1, l2, 0.0, x).data)), bits(values(want.data)));
      // A bias row held through a broadcast view (stride 0) takes the separate steps: the same values.
      const orlix_nn::Linear spread{l1.weight, Var(TensorData(orlix::Layout(ShapeVec{520}, ShapeVec{0}, 0),
                                                              TensorData::full(ShapeVec{1}, 0.25).storage))};
      const orlix_nn::Linear dense{l1.weight, Var(TensorData::full(ShapeVec{520}, 0.25))};
      EXPECT_EQ(bits(values(orlix_nn::feed_forward(spread, l2, 0.0, x).data)),
                bits(values(orlix_nn::feed_forward(dense, l2, 0.0, x).data)));
      EXPECT_EQ(bits(values(orlix_nn::feed_forward(dense, l2, 0.0, x).data)), bits(values(separate(dense).data)));
    }
  }
}

// Within a scope, blocks that record nothing pass the hidden buffer on: the second block writes its hidden values
// into the first one's buffer (the same storage), the values are those of blocks run without a scope, a block of
// another size neither takes nor keeps the other's, a block that records takes and leaves nothing, and nested
// scopes keep their own.
TEST(FeedForwardCore, HiddenBufferPassesToTheNextBlockOfTheSameSize) {
  auto make = [](ShapeVec shape, unsigned seed) { return Var::leaf(random_data(std::move(shape), seed), true); };
  const orlix_nn::Linear l1{make({300, 16}, 1), make({300}, 2)}, l2{make({16, 300}, 3), make({16}, 4)};
  const orlix_nn::Linear narrow{make({40, 16}, 5), make({40}, 6)}, back{make({16, 40}, 7), make({16}, 8)};
  const Var x = Var(random_data({2, 70, 16}, 9)), x2 = Var(random_data({2, 70, 16}, 10));
  auto quiet_bits = [](const orlix_nn::Linear& a, const orlix_nn::Linear& b, const Var& in) {
    const orlix::NoGradGuard quiet;
    return bits(values(orlix_nn::feed_forward(a, b, 0.0, in).data));
  };
  const auto want1 = quiet_bits(l1, l2, x), want2 = quiet_bits(l1, l2, x2), want_narrow = quiet_bits(narrow, back, x);
  orlix_nn::HiddenBufferScope scope;
  EXPECT_EQ(scope.kept.storage.len(), 0u);
  EXPECT_EQ(quiet_bits(l1, l2, x), want1);
  ASSERT_EQ(scope.kept.storage.len(), 140u * 300u);
  EXPECT_EQ(quiet_bits(narrow, back, x), want_narrow);
  EXPECT_EQ(scope.kept.storage.len(), 140u * 40u);  // the narrow block made its own buffer and left that one
  EXPECT_EQ(quiet_bits(l1, l2, x), want1);
  const double* first = scope.kept.storage.as_f64().data();
  EXPECT_EQ(quiet_bits(l1, l2, x2), want2);
  EXPECT_EQ(scope.kept.storage.as_f64().data(), first);  // written into the buffer it was left
  {
    orlix_nn::HiddenBufferScope inner;
    EXPECT_EQ(quiet_bits(l1, l2, x), want1);
    EXPECT_EQ(inner.kept.storage.len(), 140u * 300u);
    EXPECT_NE(inner.kept.storage.as_f64().data(), first);
  }
  EXPECT_EQ(scope.kept.storage.as_f64().data(), first);
  const Var y = orlix_nn::feed_forward(l1, l2, 0.0, make({2, 70, 16}, 11));
  EXPECT_TRUE(y.requires_grad());
  EXPECT_EQ(scope.kept.storage.as_f64().data(), first);
}

}  // namespace
