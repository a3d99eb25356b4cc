// One-input nodes: derivatives at the break points, the zero-gradient kinds, transpose_2d, slots.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "failure_capture.hpp"
#include "ops_support.hpp"
#include "sanitized_build.hpp"

namespace {

using namespace ops_support;
namespace ag = orlix_autograd;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The gradient of sum(f(x)) · seed at the given points.
Values grad_at(ag::UnaryKind kind, const Values& x, const Values& seed) {
  Var in = leaf({x.size()}, x);
  Var y = kind == ag::UnaryKind::selu ? ag::selu(in) : ag::unary_forward(kind, in);
  backward(y, tensor({seed.size()}, seed));
  return grad_values(in);
}

void expect_same(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << i;
    else
      EXPECT_EQ(got[i], want[i]) << i;
  }
}

TEST(UnaryNodes, DerivativesAtBreakPoints) {
  using K = ag::UnaryKind;
  struct Row {
    K kind;
    Values x, seed, want;
  };
  const std::vector<Row> rows = {
      {K::relu, {0.0, kNaN, 2.0}, {1, 1, 1}, {0, 0, 1}},
      {K::abs, {0.0, -0.0, kNaN, -2.0}, {1, 1, 1, 1}, {0, 0, 0, -1}},
      {K::elu, {0.0}, {1}, {1}},
      {K::hardsigmoid, {3.0, -3.0, 0.0}, {1, 1, 1}, {0, 0, 1.0 / 6.0}},
      {K::hardswish, {-3.0, 3.0}, {1, 1}, {0, 1}},
      {K::log, {0.0, 0.0}, {1, 0}, {kInf, kNaN}},
      {K::sqrt, {0.0}, {1}, {kInf}},
      {K::acosh, {0.5}, {1}, {kNaN}},
      {K::atanh, {1.0}, {1}, {kInf}},
      // The exponential branch overflows above x of about 709; the derivative stays the scale there.
      {K::selu, {800.0, 1.0, kNaN}, {1, 1, 1}, {1.0507009873554805, 1.0507009873554805, kNaN}},
      {K::selu, {0.0}, {1}, {1.7580993408473766}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(ag::unary_kind_name(r.kind)));
    expect_same(grad_at(r.kind, r.x, r.seed), r.want);
  }
}

TEST(UnaryNodes, ZeroGradientKindsStillAddAndClearNegativeZero) {
  for (ag::UnaryKind kind : {ag::UnaryKind::sign, ag::UnaryKind::floor, ag::UnaryKind::ceil, ag::UnaryKind::round,
                             ag::UnaryKind::trunc}) {
    Var x = leaf({2}, {1.5, -2.5});
    x.grad->replace(tensor({2}, {-0.0, 4.0}));
    Var y = ag::unary_forward(kind, x);
    EXPECT_TRUE(y.requires_grad());
    backward_ones(y);
    const Values g = grad_values(x);
    EXPECT_FALSE(std::signbit(g[0])) << ag::unary_kind_name(kind);
    EXPECT_EQ(g[1], 4.0);
  }
}

TEST(UnaryNodes, AbsentSlotOrEmptySlotListComputesNothing) {
  Var x = leaf({2}, {1, 2});
  Var y = ag::exp(x);
  const TensorData g = filled({2}, 1.0);
  y.grad_fn->backward(g, {});
  const orlix::Arc<orlix::GradCell> absent[1] = {};
  y.grad_fn->backward(g, absent);
  EXPECT_EQ(grad_values(x), (Values{0, 0}));
}

TEST(UnaryNodes, NamesFollowTheTable) {
  EXPECT_EQ(ag::unary_kind_name(ag::UnaryKind::relu), "relu");
  EXPECT_EQ(ag::unary_kind_name(ag::UnaryKind::gelu_tanh), "gelu_tanh");
  EXPECT_EQ(ag::unary_kind_name(ag::UnaryKind::selu), "selu");
  EXPECT_EQ(ag::unary_kind_name(ag::UnaryKind::transpose_2d), "transpose_2d");
  EXPECT_EQ(ag::selu(leaf({1}, {1})).grad_fn->name(), "selu");
  EXPECT_EQ(ag::recip(leaf({1}, {1})).grad_fn->name(), "recip");
  for (unsigned i = 0; i < ag::kUnaryKindCount; ++i)
    EXPECT_NE(ag::unary_kind_name(static_cast<ag::UnaryKind>(i)), "?");
}

// A dense gradient takes the one-pass product g · f(t) for the kinds whose formula is one element function; a
// non-dense gradient of the same values takes the formula's separate steps. Both give the same bits for every
// kind: blocks of the one-pass form with a tail, a size split over the workers, special values (signed zeros,
// infinities, NaN payloads, subnormals) in the input and the gradient.
TEST(UnaryNodes, OnePassProductsGiveTheBitsOfTheFormulaSteps) {
  const Values special = {0.0, -0.0, kInf, -kInf, std::bit_cast<double>(0x7ff8000000000123ull),
                          std::bit_cast<double>(0xfff80000000000abull), 4.9e-324, -2.2e-310, 1e300, -710.0, 3.0};
  for (const Shape& shape : {Shape{3, 700}, Shape{40, 2600}}) {
    const std::uint64_t n = count(shape);
    Values x = sample(n, -4.0, 4.0, 7), g = sample(n, -2.0, 2.0, 8);
    for (std::size_t i = 0; i < special.size(); ++i) {
      x[i * 97 % n] = special[i];
      g[(i * 211 + 5) % n] = special[special.size() - 1 - i];
    }
    // NaNs of different payloads meeting in one product: the payload tells the operand order.
    x[n - 1] = std::bit_cast<double>(0x7ff8000000000777ull);
    g[n - 1] = std::bit_cast<double>(0x7ff8000000000999ull);
    for (unsigned i = 0; i < ag::kUnaryKindCount; ++i) {
      const auto kind = static_cast<ag::UnaryKind>(i);
      if (kind == ag::UnaryKind::transpose_2d) continue;
      SCOPED_TRACE(std::string(ag::unary_kind_name(kind)) + " n " + std::to_string(n));
      auto grad_with = [&](const TensorData& seed) {
        Var in = leaf(shape, x);
        Var y = kind == ag::UnaryKind::selu ? ag::selu(in) : ag::unary_forward(kind, in);
        backward(y, seed);
        return grad_values(in);
      };
      const Values dense = grad_with(tensor(shape, g)), steps = grad_with(non_dense(shape, g));
      ASSERT_EQ(dense.size(), steps.size());
      for (std::size_t e = 0; e < n; ++e)
        ASSERT_EQ(orlix_test::bits_up_to_nan_choice(dense[e]), orlix_test::bits_up_to_nan_choice(steps[e])) << e;
    }
  }
}

// A gradient that repeats one element (as a sum spreads it) takes the one-pass product too: the bits of the
// product with the dense gradient of the same values (any NaN where both factors are NaN: which payload survives
// is open), for every kind, in blocks with a tail and split over the workers.
TEST(UnaryNodes, OnePassProductsWithARepeatedGradientGiveTheBitsOfTheDenseOne) {
  const double payload_nan = std::bit_cast<double>(0x7ff8000000000123ull);
  for (const Shape& shape : {Shape{3, 700}, Shape{40, 2600}}) {
    const std::uint64_t n = count(shape);
    Values x = sample(n, -4.0, 4.0, 9);
    x[5] = kInf;
    x[6] = -0.0;
    x[7] = payload_nan;
    for (double v : {2.5, -0.0, -kInf, 4.9e-324, payload_nan}) {
      const orlix::Layout repeating(orlix::ShapeVec(std::span<const std::uint64_t>(shape)), orlix::ShapeVec(shape.size(), 0), 0);
      const TensorData repeated(repeating, tensor({1}, {v}).storage);
      for (unsigned i = 0; i < ag::kUnaryKindCount; ++i) {
        const auto kind = static_cast<ag::UnaryKind>(i);
        if (kind == ag::UnaryKind::transpose_2d) continue;
        SCOPED_TRACE(std::string(ag::unary_kind_name(kind)) + " n " + std::to_string(n) + " g " + std::to_string(v));
        auto grad_with = [&](const TensorData& seed) {
          Var in = leaf(shape, x);
          Var y = kind == ag::UnaryKind::selu ? ag::selu(in) : ag::unary_forward(kind, in);
          backward(y, seed);
          return grad_values(in);
        };
        const Values got = grad_with(repeated), want = grad_with(tensor(shape, Values(n, v)));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t e = 0; e < n; ++e) {
          if (std::isnan(v) && std::isnan(want[e])) {
            ASSERT_TRUE(std::isnan(got[e])) << e;
            continue;
          }
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got[e]), std::bit_cast<std::uint64_t>(want[e])) << e;
        }
      }
    }
  }
}

// The one-pass product goes straight into the slot: into a dense value the slot holds (value + g · f(t)), or into
// the new buffer an empty slot takes (0.0 + g · f(t)). Either must give the bits of the formula's steps added into
// the slot (a non-dense gradient of the same values takes those), also when the held value has negative zeros and
// NaN payloads of its own, when it is a view that is not dense (the steps then), and for a repeated gradient.
TEST(UnaryNodes, ProductsFormedInTheSlotGiveTheBitsOfTheStepsAddedIn) {
  const Shape shape{30, 700};
  const std::uint64_t n = count(shape);
  Values x = sample(n, -4.0, 4.0, 11), g = sample(n, -2.0, 2.0, 12), held = sample(n, -3.0, 3.0, 13);
  const Values special = {0.0, -0.0, kInf, -kInf, std::bit_cast<double>(0x7ff8000000000123ull), 4.9e-324};
  for (std::size_t i = 0; i < special.size(); ++i) {
    x[i * 97 % n] = special[i];
    g[(i * 211 + 5) % n] = special[special.size() - 1 - i];
    held[(i * 53 + 9) % n] = special[(i + 2) % special.size()];
  }
  for (std::size_t i = 0; i < n; i += 37) g[i] = -g[i] * 0.0;  // products of either zero sign
  held[n - 1] = -0.0;
  const orlix::Layout repeating(orlix::ShapeVec(std::span<const std::uint64_t>(shape)), orlix::ShapeVec(2, 0), 0);
  for (unsigned i = 0; i < ag::kUnaryKindCount; ++i) {
    const auto kind = static_cast<ag::UnaryKind>(i);
    if (kind == ag::UnaryKind::transpose_2d || kind == ag::UnaryKind::selu) continue;
    for (int start = 0; start < 3; ++start) {  // no buffer, a dense value, a transposed view of the same values
      SCOPED_TRACE(std::string(ag::unary_kind_name(kind)) + " start " + std::to_string(start));
      auto grad_with = [&](const TensorData& seed) {
        Var in = leaf(shape, x);
        if (start == 1) in.grad->replace(tensor(shape, held));
        if (start == 2) in.grad->replace(non_dense(shape, held));
        backward(ag::unary_forward(kind, in), seed);
        return grad_values(in);
      };
      for (const bool repeated : {false, true}) {
        const TensorData seed = repeated ? TensorData(repeating, tensor({1}, {-0.0}).storage) : tensor(shape, g);
        const Values formed = grad_with(seed);
        const Values steps = grad_with(non_dense(shape, repeated ? Values(n, -0.0) : g));
        ASSERT_EQ(formed.size(), steps.size());
        for (std::size_t e = 0; e < n; ++e)
          ASSERT_EQ(orlix_test::bits_up_to_nan_choice(formed[e]), orlix_test::bits_up_to_nan_choice(steps[e])) << e;
      }
    }
  }
}

TEST(UnaryNodes, SeluValues) {
  Var x = leaf({7}, {1.0, 0.0, -1.0, 800.0, kInf, -kInf, kNaN});
  expect_same(values(ag::selu(x).data),
              {1.0507009873554805, 0.0, std::expm1(-1.0) * 1.7580993408473766, 800.0 * 1.0507009873554805, kInf,
               -1.7580993408473766, kNaN});
  EXPECT_EQ(values(ag::selu(x).data)[2], -1.1113307378125625);
}

TEST(Transpose2d, ViewSharesStorageAndGradientComesBackTransposed) {
  Var x = leaf({2, 3}, {1, 2, 3, 4, 5, 6});
  Var y = ag::transpose_2d(x);
  EXPECT_EQ(shape_of(y.data), (Shape{3, 2}));
  EXPECT_EQ(values(y.data), (Values{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(y.data.storage.as_f64().data(), x.data.storage.as_f64().data());
  EXPECT_EQ(shape_of(y.grad->snapshot()), (Shape{3, 2}));
  backward(y, tensor({3, 2}, {10, 40, 20, 50, 30, 60}));
  EXPECT_EQ(grad_values(x), (Values{10, 20, 30, 40, 50, 60}));
}

TEST(Transpose2d, OtherRanksFailAlsoWithoutRecording) {
  const std::string rank1 = failure_text([] { ag::transpose_2d(constant({3}, {1, 2, 3})); });
  EXPECT_NE(rank1.find("transpose requires 2D tensor"), std::string::npos);
  EXPECT_NE(rank1.find("left: 1"), std::string::npos);
  EXPECT_NE(rank1.find("right: 2"), std::string::npos);
  EXPECT_NE(failure_text([] { ag::transpose_2d(leaf({1, 1, 2}, {1, 2})); }).find("left: 3"), std::string::npos);
}

}  // namespace
