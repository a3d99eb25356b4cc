// Arithmetic operators, remainder, the matrix product and selection: values, gradient shapes and slots.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <tuple>

#include "ops/backend.hpp"
#include "ops/matmul.hpp"
#include "strided/convert.hpp"

#include "autograd/grad_mode.hpp"
#include "failure_capture.hpp"
#include "ops_support.hpp"
#include "sanitized_build.hpp"

namespace {

using namespace ops_support;
namespace ag = orlix_autograd;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Arithmetic, BroadcastGradientsAreReducedToEachOperand) {
  Var a = leaf({2, 3}, {1, 2, 3, 4, 5, 6});
  Var b = leaf({3}, {10, 20, 30});
  Var y = ag::mul(a, b);
  EXPECT_EQ(y.grad_fn->name(), "mul");
  backward_ones(y);
  EXPECT_EQ(grad_values(a), (Values{10, 20, 30, 10, 20, 30}));
  EXPECT_EQ(shape_of(b.grad->snapshot()), (Shape{3}));
  EXPECT_EQ(grad_values(b), (Values{5, 7, 9}));

  Var c = leaf({3}, {1, 2, 3});
  Var d = leaf({1}, {4});
  backward(ag::sub(c, d), tensor({3}, {1, 2, 3}));
  EXPECT_EQ(grad_values(c), (Values{1, 2, 3}));
  EXPECT_EQ(grad_values(d), (Values{-6}));
}

TEST(Arithmetic, DivisionByZeroGivesInfinitiesWithoutFailing) {
  Var a = leaf({2}, {1, 0});
  Var b = leaf({2}, {0, 0});
  Var y = ag::div(a, b);
  EXPECT_EQ(values(y.data)[0], kInf);
  EXPECT_TRUE(std::isnan(values(y.data)[1]));
  backward_ones(y);
  EXPECT_EQ(grad_values(a)[0], kInf);
  EXPECT_EQ(grad_values(b)[0], -kInf);
}

TEST(Arithmetic, RemainderTakesTheDivisorSign) {
  Var a = leaf({2}, {5.5, -5.5});
  Var b = leaf({2}, {2.0, 2.0});
  Var y = ag::remainder(a, b);
  EXPECT_EQ(values(y.data), (Values{1.5, 0.5}));
  EXPECT_EQ(y.grad_fn->name(), "remainder");
  backward_ones(y);
  EXPECT_EQ(grad_values(a), (Values{1, 1}));
  EXPECT_EQ(grad_values(b), (Values{-2, 3}));
}

TEST(Arithmetic, OperandUsedTwiceAndOneSidedSlots) {
  Var x = leaf({2}, {3, -1});
  Var y = ag::mul(x, x);
  ASSERT_EQ(y.grad_fn->inputs().size(), 2u);
  backward_ones(y);
  EXPECT_EQ(grad_values(x), (Values{6, -2}));
  backward_ones(y);
  EXPECT_EQ(grad_values(x), (Values{12, -4}));

  Var p = leaf({2}, {1, 2});
  const Var q = constant({2}, {3, 4});
  Var r = ag::div(q, p);
  ASSERT_TRUE(r.requires_grad());
  EXPECT_EQ(r.grad_fn->inputs().size(), 2u);
  backward_ones(r);
  EXPECT_EQ(grad_values(p), (Values{-3, -1}));
}

// A product's gradient g · other goes straight into the slot when g, the other operand and the input share one
// shape: into a dense value the slot holds, or into the new buffer an empty slot takes. It must give the bits of
// the product added into the slot afterwards (a non-dense gradient of the same values takes those steps): with
// negative zeros and NaN payloads in the gradient, the operands and the held value, a held view that is not dense,
// a repeated gradient, an operand used twice (both contributions into one slot, left first), and one operand
// broadcast (the steps for it).
TEST(Arithmetic, ProductGradientsFormedInTheSlotGiveTheBitsOfTheStepsAddedIn) {
  const Shape shape{25, 900};
  const std::uint64_t n = count(shape);
  Values a = sample(n, -3.0, 3.0, 21), b = sample(n, -3.0, 3.0, 22), g = sample(n, -2.0, 2.0, 23);
  Values held = sample(n, -1.0, 1.0, 24);
  const double p1 = std::bit_cast<double>(0x7ff8000000000123ull), p2 = std::bit_cast<double>(0x7ff8000000000456ull);
  a[3] = p1, b[3] = p2, g[3] = kNaN;  // NaN against NaN: the payload tells the operand order
  a[4] = -0.0, g[5] = -0.0, b[6] = kInf, g[6] = 0.0, held[7] = -0.0, held[8] = p2, g[8] = p1;
  for (std::size_t i = 10; i < n; i += 41) held[i] = -0.0, g[i] = -g[i] * 0.0;
  const orlix::Layout repeating(orlix::ShapeVec(std::span<const std::uint64_t>(shape)), orlix::ShapeVec(2, 0), 0);
  for (int start = 0; start < 3; ++start) {
    for (int form = 0; form < 3; ++form) {  // x * y, x * x, x * row (broadcast)
      for (const bool repeated : {false, true}) {
        SCOPED_TRACE("start " + std::to_string(start) + " form " + std::to_string(form) +
                     (repeated ? " repeated" : " dense"));
        auto grads_with = [&](const TensorData& seed) {
          Var x = leaf(shape, a), y = leaf(shape, b), row = leaf({shape[1]}, Values(b.begin(), b.begin() + shape[1]));
          for (Var* v : {&x, &y}) {
            if (start == 1) v->grad->replace(tensor(shape, held));
            if (start == 2) v->grad->replace(non_dense(shape, held));
          }
          backward(ag::mul(x, form == 0 ? y : form == 1 ? x : row), seed);
          Values out = grad_values(x);
          const Values other = grad_values(form == 2 ? row : y);
          out.insert(out.end(), other.begin(), other.end());
          return out;
        };
        const TensorData seed = repeated ? TensorData(repeating, tensor({1}, {-0.0}).storage) : tensor(shape, g);
        const Values formed = grads_with(seed);
        const Values steps = grads_with(non_dense(shape, repeated ? Values(n, -0.0) : g));
        ASSERT_EQ(formed.size(), steps.size());
        for (std::size_t e = 0; e < formed.size(); ++e)
          ASSERT_EQ(orlix_test::bits_up_to_nan_choice(formed[e]), orlix_test::bits_up_to_nan_choice(steps[e])) << e;
      }
    }
  }
}

// dA = G Bᵀ and dB = Aᵀ G for every batch item, summed over the items an operand was broadcast across, by naive
// loops over the dense values.
struct Expected {
  Values da, db;
};
Expected reference(const Shape& as, const Values& a, const Shape& bs, const Values& b, const Values& g) {
  const std::uint64_t m = as[as.size() - 2], k = as.back(), n = bs.back();
  auto batch = [](const Shape& s) { return count(s.size() > 2 ? Shape(s.begin(), s.end() - 2) : Shape{}); };
  const std::uint64_t ba = batch(as), bb = batch(bs), items = std::max(ba, bb);
  Expected e{Values(a.size(), 0.0), Values(b.size(), 0.0)};
  for (std::uint64_t t = 0; t < items; ++t) {
    const std::uint64_t ia = ba == 1 ? 0 : t, ib = bb == 1 ? 0 : t;
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        const double gij = g[(t * m + i) * n + j];
        for (std::uint64_t q = 0; q < k; ++q) {
          e.da[(ia * m + i) * k + q] += gij * b[(ib * k + q) * n + j];
          e.db[(ib * k + q) * n + j] += a[(ia * m + i) * k + q] * gij;
        }
      }
  }
  return e;
}

TEST(Matmul, GradientsForEveryBatchArrangement) {
  const std::vector<std::pair<Shape, Shape>> shapes = {
      {{2, 3}, {3, 4}},    {{5, 2, 3}, {3, 4}},       {{4, 2, 3}, {4, 3, 5}}, {{2, 3}, {4, 3, 5}},
      {{1, 2, 3}, {4, 3, 5}}, {{1, 1, 2, 3}, {6, 3, 4}}, {{6, 2, 3}, {1, 3, 4}}, {{2, 0}, {0, 3}},
      {{0, 2, 3}, {0, 3, 4}},
  };
  for (const auto& [as, bs] : shapes) {
    for (bool dense : {true, false}) {
      SCOPED_TRACE(orlix::format_list(as) + " x " + orlix::format_list(bs) + (dense ? "" : " non-dense"));
      const Values av = sample(count(as), -2, 2, 3), bv = sample(count(bs), -2, 2, 4);
      Var a = Var::leaf(dense ? tensor(as, av) : non_dense(as, av), true);
      Var b = Var::leaf(dense ? tensor(bs, bv) : non_dense(bs, bv), true);
      Var y = ag::matmul(a, b);
      EXPECT_EQ(y.grad_fn->name(), "matmul");
      const Values g = sample(y.data.numel(), -1, 1, 5);
      backward(y, tensor(shape_of(y.data), g));
      const Expected e = reference(as, av, bs, bv, g);
      EXPECT_EQ(shape_of(a.grad->snapshot()), as);
      EXPECT_EQ(shape_of(b.grad->snapshot()), bs);
      const Values da = grad_values(a), db = grad_values(b);
      for (std::size_t i = 0; i < da.size(); ++i) EXPECT_NEAR(da[i], e.da[i], 1e-12) << i;
      for (std::size_t i = 0; i < db.size(); ++i) EXPECT_NEAR(db[i], e.db[i], 1e-12) << i;
    }
  }
}

// The slots of a two-axis product receive exactly what adding the separately computed products would give,
// whatever the slot held before: a value that is already there, signed zeros, infinities and NaN, a value
// someone else still reads (it keeps what it saw), one slot for both operands, a non-dense value, and sizes
// that run split over the executor.
TEST(Matmul, TwoAxisGradientsAddToTheSlotsWithTheBitsOfProductThenAdd) {
  auto bits = [](const Values& v) {
    std::vector<std::uint64_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint64_t>(v[i]);
    return out;
  };
  auto transposed = [](const TensorData& t) {
    return TensorData(zuna::permute_layout(t.layout, std::vector<std::uint64_t>{1, 0}).expect("permute"), t.storage);
  };
  for (const auto& [m, k, n] : {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{3, 5, 4}, {80, 64, 70}}) {
    for (int variant = 0; variant < 3; ++variant) {  // 0: preset dense values, 1: non-dense preset, 2: a == b
      SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n) + " variant " +
                   std::to_string(variant));
      const bool same = variant == 2;
      const std::uint64_t kk = same ? m : k, nn = same ? m : n;
      Values av = sample(m * kk, -2, 2, 11 + m), bv = sample(kk * nn, -2, 2, 12 + n);
      av[0] = kInf;
      bv[1] = -0.0;
      Var a = leaf({m, kk}, av);
      Var b = same ? a : leaf({kk, nn}, bv);
      Values preset_a = sample(m * kk, -1, 1, 13), preset_b = sample(kk * nn, -1, 1, 14);
      preset_a[0] = -0.0;
      preset_a[1] = kNaN;
      preset_b[2] = -0.0;
      if (variant == 1) {
        a.grad->replace(non_dense({m, kk}, preset_a));
        b.grad->replace(non_dense({kk, nn}, preset_b));
      } else {
        a.grad->replace(tensor({m, kk}, preset_a));
        if (!same) b.grad->replace(tensor({kk, nn}, preset_b));
      }
      const TensorData seen_a = a.grad->snapshot();
      const Values seen_a_values = values(seen_a);
      Values g = sample(m * nn, -1, 1, 15);
      g[3] = -0.0;
      const TensorData seed = tensor({m, nn}, g);

      // The expected slots: products computed on their own, then added as the slots add.
      TensorData want_a = a.grad->snapshot().contiguous();
      TensorData want_b = b.grad->snapshot().contiguous();
      orlix_ops::add_inplace(want_a, orlix_ops::matmul(seed, transposed(b.data)));
      orlix_ops::add_inplace(same ? want_a : want_b, orlix_ops::matmul(transposed(a.data), seed));

      backward(ag::matmul(a, b), seed);
      EXPECT_EQ(bits(grad_values(a)), bits(values(want_a)));
      if (!same) {
        EXPECT_EQ(bits(grad_values(b)), bits(values(want_b)));
      }
      EXPECT_EQ(bits(values(seen_a)), bits(seen_a_values));
    }
  }
}

TEST(Matmul, OnlyOneOperandRequiresGradientAndPassesAdd) {
  const Var a = constant({2, 3}, {1, 2, 3, 4, 5, 6});
  Var b = leaf({3, 2}, {1, 0, 0, 1, 1, 1});
  Var y = ag::matmul(a, b);
  ASSERT_EQ(y.grad_fn->inputs().size(), 2u);
  backward_ones(y);
  EXPECT_EQ(grad_values(b), (Values{5, 5, 7, 7, 9, 9}));
  backward_ones(y);
  EXPECT_EQ(grad_values(b), (Values{10, 10, 14, 14, 18, 18}));
}

TEST(Matmul, ForwardFailuresRecordNothing) {
  Var a = leaf({2, 3}, Values(6, 1));
  Var b = leaf({4, 5}, Values(20, 1));
  const std::string text = failure_text([&] { ag::matmul(a, b); });
  EXPECT_NE(text.find("matmul: inner dimension mismatch: 3 vs 4"), std::string::npos);
  EXPECT_EQ(failure_text([&] { ag::matmul(leaf({3}, {1, 2, 3}), b); }), "matmul: A must be ≥ 2-D, got 1-D");
  EXPECT_EQ(a.grad.use_count(), 1u);
}

TEST(Matmul, TransposeLast2IsADenseCopy) {
  const TensorData t = tensor({2, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const TensorData s = ag::transpose_last2(t);
  EXPECT_EQ(shape_of(s), (Shape{2, 3, 2}));
  EXPECT_TRUE(s.layout.is_dense_row_major());
  EXPECT_EQ(values(s), (Values{1, 4, 2, 5, 3, 6, 7, 10, 8, 11, 9, 12}));
  EXPECT_NE(failure_text([] { ag::transpose_last2(tensor({3}, {1, 2, 3})); }), "<nothing raised>");
}

TEST(WhereCond, SelectsAndSplitsTheGradient) {
  const Var cond = constant({5}, {2.0, -0.5, 0.0, -0.0, kNaN});
  Var t = leaf({5}, {1, 2, 3, 4, 5});
  Var f = leaf({5}, {10, 20, 30, 40, 50});
  Var y = ag::where_cond(cond, t, f);
  EXPECT_EQ(values(y.data), (Values{1, 2, 30, 40, 50}));
  EXPECT_EQ(y.grad_fn->name(), "where_cond");
  backward(y, tensor({5}, {1, 2, 3, 4, 5}));
  EXPECT_EQ(grad_values(t), (Values{1, 2, 0, 0, 0}));
  EXPECT_EQ(grad_values(f), (Values{0, 0, 3, 4, 5}));
}

TEST(WhereCond, UnselectedInfinityDoesNotLeak) {
  const Var y = ag::where_cond(constant({2}, {0.0, 1.0}), constant({2}, {kInf, 1.0}), constant({2}, {1.0, kNaN}));
  EXPECT_EQ(values(y.data), (Values{1.0, 1.0}));
}

TEST(WhereCond, BroadcastOperandsGetGradientsOfTheirOwnShape) {
  const Var cond = constant({3}, {1, 0, -1});
  Var t = leaf({2, 3}, {1, 2, 3, 4, 5, 6});
  Var f = leaf({2, 1}, {7, 8});
  Var y = ag::where_cond(cond, t, f);
  EXPECT_EQ(values(y.data), (Values{1, 7, 3, 4, 8, 6}));
  backward_ones(y);
  EXPECT_EQ(grad_values(t), (Values{1, 0, 1, 1, 0, 1}));
  EXPECT_EQ(shape_of(f.grad->snapshot()), (Shape{2, 1}));
  EXPECT_EQ(grad_values(f), (Values{1, 1}));
  EXPECT_EQ(failure_text([] { ag::where_cond(constant({2}, {1, 0}), constant({3}, {1, 2, 3}), constant({2}, {1, 2})); }),
            "Incompatible shapes for broadcasting");
}

TEST(WhereCond, RecordsWhenOnlyCondHasASlot) {
  Var cond = leaf({2}, {1, 0});
  Var y = ag::where_cond(cond, constant({2}, {1, 2}), constant({2}, {3, 4}));
  ASSERT_TRUE(y.requires_grad());
  backward_ones(y);
  EXPECT_EQ(grad_values(cond), (Values{0, 0}));
}

TEST(MaskedFill, ValuesAndGradient) {
  Var x = leaf({3}, {1, 2, 3});
  const TensorData mask = tensor({3}, {1.0, 0.0, kNaN});
  Var y = ag::masked_fill(x, mask, 5.0);
  EXPECT_EQ(values(y.data), (Values{5, 2, 5}));
  EXPECT_EQ(y.grad_fn->name(), "masked_fill");
  backward(y, tensor({3}, {7, 8, 9}));
  EXPECT_EQ(grad_values(x), (Values{0, 8, 0}));
  Var z = ag::masked_fill(x, mask, kNaN);
  EXPECT_TRUE(std::isnan(values(z.data)[0]));
  EXPECT_NE(failure_text([&] { ag::masked_fill(x, tensor({2}, {1, 0}), 0.0); })
                .find("masked_fill: input and mask shape mismatch: [3] vs [2]"),
            std::string::npos);
}

}  // namespace
