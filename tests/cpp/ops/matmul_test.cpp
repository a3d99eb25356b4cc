#include <gtest/gtest.h>

#include <vector>

#include "backend_views.hpp"
#include "failure_capture.hpp"
#include "ops/matmul.hpp"

namespace {

using namespace backend_test;
using u64 = std::uint64_t;

// Naive batched product of row-major data with whole-count broadcasting: A [ba, m, k], B [bb, k, n].
std::vector<double> reference(const std::vector<double>& a, const std::vector<double>& b, u64 ba, u64 bb, u64 m,
                              u64 k, u64 n) {
  const u64 count = ba > bb ? ba : bb;
  std::vector<double> c(count * m * n, 0.0);
  for (u64 x = 0; x < count; ++x)
    for (u64 i = 0; i < m; ++i)
      for (u64 j = 0; j < n; ++j) {
        double s = 0;
        for (u64 t = 0; t < k; ++t)
          s += a[(ba == 1 ? 0 : x) * m * k + i * k + t] * b[(bb == 1 ? 0 : x) * k * n + t * n + j];
        c[x * m * n + i * n + j] = s;
      }
  return c;
}

u64 prod(const std::vector<u64>& s, std::size_t upto) {
  u64 p = 1;
  for (std::size_t i = 0; i < upto; ++i) p *= s[i];
  return p;
}

// Small integers, so that every sum is exact whatever order a kernel adds in.
std::vector<double> ints(u64 n, int seed) {
  std::vector<double> v(n);
  for (u64 i = 0; i < n; ++i) v[i] = double(int((i * 7 + seed * 13) % 11) - 5);
  return v;
}

TEST(Matmul, ShapesAndValuesAgainstNaiveProduct) {
  struct Case {
    std::vector<u64> a, b, out;
  };
  const std::vector<Case> cases = {
      {{2, 3}, {3, 4}, {2, 4}},          {{5, 2, 3}, {3, 4}, {5, 2, 4}},      {{2, 3}, {5, 3, 4}, {5, 2, 4}},
      {{1, 2, 3}, {3, 4}, {1, 2, 4}},    {{1, 1, 2, 3}, {6, 3, 4}, {6, 2, 4}}, {{0, 2, 3}, {0, 3, 4}, {0, 2, 4}},
      {{2, 0}, {0, 3}, {2, 3}},          {{4, 2, 0}, {4, 0, 3}, {4, 2, 3}},   {{2, 3, 2, 5}, {2, 3, 5, 1}, {2, 3, 2, 1}},
      {{3, 1, 4}, {3, 4, 2}, {3, 1, 2}}, {{70, 64}, {64, 9}, {70, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " x " + testing::PrintToString(c.b));
    const u64 m = c.a[c.a.size() - 2], k = c.a.back(), n = c.b.back();
    const u64 ba = prod(c.a, c.a.size() - 2), bb = c.b.size() == 2 ? 1 : prod(c.b, c.b.size() - 2);
    const auto av = ints(prod(c.a, c.a.size()), 1), bv = ints(prod(c.b, c.b.size()), 2);
    TensorData r = orlix_ops::matmul(dense(ShapeVec(c.a), av), dense(ShapeVec(c.b), bv));
    EXPECT_EQ(shape_of(r), c.out);
    EXPECT_EQ(r.offset(), 0u);
    EXPECT_TRUE(r.layout.is_dense_row_major());
    EXPECT_EQ(values(r), reference(av, bv, ba, bb, m, k, n));
  }
}

TEST(Matmul, TwoAxisOperandsAreReadThroughTheirLayouts) {
  const auto av = ints(6 * 5, 3), bv = ints(5 * 7, 4);
  const auto want = reference(av, bv, 1, 1, 6, 5, 7);
  for (const auto& a : variants({6, 5}, av))
    for (const auto& b : variants({5, 7}, bv)) {
      SCOPED_TRACE(a.name + " x " + b.name);
      EXPECT_EQ(values(orlix_ops::matmul(a.t, b.t)), want);
    }
}

TEST(Matmul, Failures) {
  struct Case {
    std::vector<u64> a, b;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{3}, {3, 4}, "matmul: A must be ≥ 2-D, got 1-D"},
      {{2, 3}, {3}, "matmul: B must be ≥ 2-D, got 1-D"},
      {{2, 3}, {4, 5}, "assertion `left == right` failed: matmul: inner dimension mismatch: 3 vs 4\n  left: 3\n right: 4"},
      {{2, 1, 2, 3}, {1, 3, 3, 4}, "matmul: batch dimensions not broadcastable: 2 vs 3"},
      {{2, 3, 2, 3}, {6, 3, 4},
       "assertion `left == right` failed: matmul: non-singleton batch dimensions must match exactly\n  left: [2, 3]\n right: [6]"},
      {{0, 2, 3}, {1, 3, 4},
       "orlix-zuna batched matmul failed: StorageError { reason: \"storage length 0 does not cover layout physical offsets 0..=7\" }"},
      {{0, 0, 3}, {1, 3, 4}, "orlix-zuna batched matmul failed: ShapeMismatch { lhs: [0, 0, 3], rhs: [1, 3, 4] }"},
      {{0, 2, 3}, {3, 4}, "orlix-zuna batched matmul failed: StorageError { reason: \"storage length 0 does not cover layout physical offsets 0..=7\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TensorData a = iota(ShapeVec(c.a)), b = iota(ShapeVec(c.b));
    EXPECT_EQ(failure_text([&] { orlix_ops::matmul(a, b); }), c.text);
  }
}

TEST(Matmul, ManyItemsGiveTheBitsOfOneProductPerItem) {
  // 1,100 items go through the parallel-for; each item must equal the two-axis product of its own matrices.
  const u64 count = 1100, m = 3, k = 5, n = 4;
  std::vector<double> av(count * m * k), bv(count * k * n);
  for (u64 i = 0; i < av.size(); ++i) av[i] = 1.0 / double(i % 17 + 1);
  for (u64 i = 0; i < bv.size(); ++i) bv[i] = 1.0 / double(i % 13 + 3);
  const TensorData r = orlix_ops::matmul(dense({count, m, k}, av), dense({count, k, n}, bv));
  const auto got = values(r);
  for (u64 x = 0; x < count; x += 37) {
    std::vector<double> ai(av.begin() + x * m * k, av.begin() + (x + 1) * m * k);
    std::vector<double> bi(bv.begin() + x * k * n, bv.begin() + (x + 1) * k * n);
    const auto one = values(orlix_ops::matmul(dense({m, k}, ai), dense({k, n}, bi)));
    for (u64 j = 0; j < m * n; ++j) ASSERT_EQ(got[x * m * n + j], one[j]) << "item " << x;
  }
}

TEST(MatmulAccumulate, AddsIntoTarget) {
  const auto av = ints(6, 1), bv = ints(12, 2);
  const auto prodv = reference(av, bv, 1, 1, 2, 3, 4);
  TensorData c = TensorData::ones(ShapeVec{2, 4});
  const TensorData keep = c;  // shares the buffer: must not see the writes
  orlix_ops::matmul_accumulate(dense({2, 3}, av), dense({3, 4}, bv), c);
  std::vector<double> want(8);
  for (int i = 0; i < 8; ++i) want[i] = 1 + prodv[i];
  EXPECT_EQ(values(c), want);
  EXPECT_EQ(values(keep), std::vector<double>(8, 1.0));
  orlix_ops::matmul_accumulate(dense({2, 3}, av), dense({3, 4}, bv), c);
  for (int i = 0; i < 8; ++i) want[i] += prodv[i];
  EXPECT_EQ(values(c), want);

  // Batched form: C only needs b x m x n elements, written row-major from its offset.
  TensorData flat = TensorData::zeros(ShapeVec{8});
  orlix_ops::matmul_accumulate(dense({1, 2, 3}, av), dense({3, 4}, bv), flat);
  EXPECT_EQ(values(flat), prodv);
  // The two-axis form reads C through its own one-axis layout, which cannot take a [2, 4] product.
  const std::string text = failure_text([&] { orlix_ops::matmul_accumulate(dense({2, 3}, av), dense({3, 4}, bv), flat); });
  EXPECT_EQ(text.rfind("orlix-zuna matmul_accumulate failed: ", 0), 0u) << text;
}

TEST(MatmulAccumulate, BatchedItemsAndViewsOfC) {
  const u64 count = 3, m = 2, k = 3, n = 2;
  const auto av = ints(count * m * k, 5), bv = ints(k * n, 6);
  const auto prodv = reference(av, bv, count, 1, m, k, n);
  // A two-axis C of a column-major view accumulates the same values as a dense one.
  for (const auto& c0 : variants({2, 2}, {1, 2, 3, 4})) {
    SCOPED_TRACE(c0.name);
    TensorData c = c0.t;
    const auto a2 = std::vector<double>(av.begin(), av.begin() + m * k);
    orlix_ops::matmul_accumulate(dense({m, k}, a2), dense({k, n}, bv), c);
    const auto p2 = reference(a2, bv, 1, 1, m, k, n);
    EXPECT_EQ(values(c), (std::vector<double>{1 + p2[0], 2 + p2[1], 3 + p2[2], 4 + p2[3]}));
  }
  TensorData c = TensorData::zeros(ShapeVec{count * m, n});
  orlix_ops::matmul_accumulate(dense({count, m, k}, av), dense({k, n}, bv), c);
  EXPECT_EQ(values(c), prodv);
}

TEST(MatmulAccumulate, Failures) {
  struct Case {
    std::vector<u64> a, b, c;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{3}, {3, 4}, {2, 4}, "matmul_accumulate: A must be ≥ 2-D, got 1-D"},
      {{2, 3}, {3}, {2, 4}, "matmul_accumulate: B must be ≥ 2-D, got 1-D"},
      {{2, 3}, {4, 5}, {2, 5},
       "assertion `left == right` failed: matmul_accumulate: inner dimension mismatch: 3 vs 4\n  left: 3\n right: 4"},
      {{2, 2, 3}, {3, 3, 4}, {24}, "matmul_accumulate: batch dimensions not broadcastable: 2 vs 3"},
      {{2, 2, 3}, {3, 4}, {2, 4},
       "assertion `left == right` failed: matmul_accumulate: output element count must match batched product\n  left: 8\n right: 16"},
      {{0, 2, 3}, {3, 4}, {2, 4},
       "orlix-zuna batched_matmul_accumulate failed: ShapeMismatch { lhs: [0, 2, 3], rhs: [1, 3, 4] }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TensorData target = TensorData::zeros(ShapeVec(c.c));
    EXPECT_EQ(failure_text([&] { orlix_ops::matmul_accumulate(iota(ShapeVec(c.a)), iota(ShapeVec(c.b)), target); }),
              c.text);
    EXPECT_EQ(values(target), std::vector<double>(target.numel(), 0.0));
  }
}

}  // namespace
