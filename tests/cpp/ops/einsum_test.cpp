#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend_views.hpp"
#include "failure_capture.hpp"
#include "ops/einsum.hpp"
#include "ops/matmul.hpp"
#include "platform/cpu.hpp"

namespace {

using namespace backend_test;
using u64 = std::uint64_t;

std::vector<double> frac(u64 n, int seed) {
  std::vector<double> v(n);
  for (u64 i = 0; i < n; ++i) v[i] = std::sin(double(i * 3 + seed)) * 10.0 / double(i % 7 + 1);
  return v;
}

TensorData run(const std::string& eq, const std::vector<TensorData>& ops) {
  std::vector<const TensorData*> ptrs;
  for (const auto& t : ops) ptrs.push_back(&t);
  return orlix_ops::einsum(eq, ptrs);
}

TEST(EinsumParse, Table) {
  struct Case {
    std::string eq;
    std::vector<std::string> inputs;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"ij,jk->ik", {"ij", "jk"}, "ik"},
      {"  ij , jk -> ik  ", {"ij", "jk"}, "ik"},
      {"\t\u3000bij,bjk->bik\u00a0\u2009", {"bij", "bjk"}, "bik"},
      {"ii", {"ii"}, ""},
      {"i,i", {"i", "i"}, ""},
      {"ij,", {"ij", ""}, ""},
      {",", {"", ""}, ""},
      {"", {""}, ""},
      {"->", {""}, ""},
      {"a->b->c", {"a"}, "b->c"},
      {"i j->ji", {"i j"}, "ji"},
      {"é,ü->éü", {"é", "ü"}, "éü"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eq);
    const auto eq = orlix_ops::einsum_parse(c.eq);
    std::vector<std::string> got(eq.inputs.begin(), eq.inputs.end());
    EXPECT_EQ(got, c.inputs);
    EXPECT_EQ(std::string(eq.output), c.output);
  }
}

// Every computed pattern against a naive loop with the same accumulation (s = +0.0, s += x * y ascending), on
// dense operands and on views.
TEST(Einsum, PatternsAgainstNaiveLoops) {
  const u64 B = 2, I = 3, J = 4, K = 5;
  struct Case {
    std::string eq;
    ShapeVec sa, sb;
    std::vector<u64> out;
  };
  const std::vector<Case> cases = {
      {"i,i->", {J}, {J}, {1}},
      {"i,j->ij", {I}, {J}, {I, J}},
      {"ij,j->i", {I, J}, {J}, {I}},
      {"ij,kj->ik", {I, J}, {K, J}, {I, K}},
      {"bi,bj->bij", {B, I}, {B, J}, {B, I, J}},
      {"bij,bjk->bik", {B, I, J}, {B, J, K}, {B, I, K}},
      {"bik,bk->bi", {B, I, K}, {B, K}, {B, I}},
  };
  for (const auto& c : cases) {
    const auto av = frac(orlix::Layout::contiguous(c.sa).numel(), 1);
    const auto bv = frac(orlix::Layout::contiguous(c.sb).numel(), 2);
    auto A = [&](std::initializer_list<u64> idx) {
      u64 p = 0, j = 0;
      for (u64 x : idx) p = p * c.sa[j++] + x;
      return av[p];
    };
    auto Bv = [&](std::initializer_list<u64> idx) {
      u64 p = 0, j = 0;
      for (u64 x : idx) p = p * c.sb[j++] + x;
      return bv[p];
    };
    std::vector<double> want;
    auto sum = [](u64 n, auto term) {
      double s = 0.0;
      for (u64 t = 0; t < n; ++t) s = s + term(t);
      return s;
    };
    if (c.eq == "i,i->") want = {sum(J, [&](u64 t) { return A({t}) * Bv({t}); })};
    if (c.eq == "i,j->ij")
      for (u64 p = 0; p < I; ++p)
        for (u64 q = 0; q < J; ++q) want.push_back(A({p}) * Bv({q}));
    if (c.eq == "ij,j->i")
      for (u64 p = 0; p < I; ++p) want.push_back(sum(J, [&](u64 t) { return A({p, t}) * Bv({t}); }));
    if (c.eq == "ij,kj->ik")
      for (u64 p = 0; p < I; ++p)
        for (u64 q = 0; q < K; ++q) want.push_back(sum(J, [&](u64 t) { return A({p, t}) * Bv({q, t}); }));
    if (c.eq == "bi,bj->bij")
      for (u64 x = 0; x < B; ++x)
        for (u64 p = 0; p < I; ++p)
          for (u64 q = 0; q < J; ++q) want.push_back(A({x, p}) * Bv({x, q}));
    if (c.eq == "bij,bjk->bik")
      for (u64 x = 0; x < B; ++x)
        for (u64 p = 0; p < I; ++p)
          for (u64 q = 0; q < K; ++q) want.push_back(sum(J, [&](u64 t) { return A({x, p, t}) * Bv({x, t, q}); }));
    if (c.eq == "bik,bk->bi")
      for (u64 x = 0; x < B; ++x)
        for (u64 p = 0; p < I; ++p) want.push_back(sum(K, [&](u64 t) { return A({x, p, t}) * Bv({x, t}); }));
    ASSERT_FALSE(want.empty()) << c.eq;
    for (const auto& a : variants(c.sa, av))
      for (const auto& b : variants(c.sb, bv)) {
        SCOPED_TRACE(c.eq + " " + a.name + " / " + b.name);
        const TensorData r = run(c.eq, {a.t, b.t});
        EXPECT_EQ(shape_of(r), c.out);
        EXPECT_EQ(r.offset(), 0u);
        EXPECT_EQ(values(r), want);  // bit for bit
      }
  }
}

// The batched product's row update has one member per instruction set; each gives the single-accumulator bits.
TEST(Einsum, BatchedProductOnEveryVectorPath) {
  using orlix::platform::CpuFeatures;
  const u64 B = 2, I = 3, J = 11, K = 13;  // J and K not multiples of the vector or unroll widths
  const auto av = frac(B * I * J, 7), bv = frac(B * J * K, 8);
  std::vector<double> want;
  for (u64 x = 0; x < B; ++x)
    for (u64 p = 0; p < I; ++p)
      for (u64 q = 0; q < K; ++q) {
        double s = 0.0;
        for (u64 t = 0; t < J; ++t) s = s + av[(x * I + p) * J + t] * bv[(x * J + t) * K + q];
        want.push_back(s);
      }
  for (CpuFeatures f : {CpuFeatures::baseline(), CpuFeatures::avx2_fma(), CpuFeatures::avx512()}) {
    orlix::platform::ScopedCpuFeatures forced(f);
    SCOPED_TRACE("avx2 " + std::to_string(orlix::platform::has_avx2_fma()) + " avx512 " +
                 std::to_string(orlix::platform::has_avx512()));
    EXPECT_EQ(values(run("bij,bjk->bik", {dense({B, I, J}, av), dense({B, J, K}, bv)})), want);
  }
}

TEST(Einsum, MatrixProductTransposesAndTrace) {
  const auto av = frac(6, 3), bv = frac(12, 4);
  const TensorData a = dense({2, 3}, av), b = dense({3, 4}, bv);
  EXPECT_EQ(values(run("ij,jk->ik", {a, b})), values(orlix_ops::matmul(a, b)));
  EXPECT_EQ(values(run(" ij , jk -> ik ", {a, b})), values(orlix_ops::matmul(a, b)));

  for (const auto& v : variants({2, 3}, av)) {
    SCOPED_TRACE(v.name);
    const TensorData t = run("ij->ji", {v.t});
    EXPECT_EQ(shape_of(t), (std::vector<u64>{3, 2}));
    EXPECT_EQ(values(t), (std::vector<double>{av[0], av[3], av[1], av[4], av[2], av[5]}));
    // The trace of a non-square matrix runs over min(rows, cols).
    EXPECT_EQ(values(run("ii->", {v.t})), (std::vector<double>{0.0 + av[0] + av[4]}));
    EXPECT_EQ(values(run("ii", {v.t})), (std::vector<double>{0.0 + av[0] + av[4]}));
  }
  // Last-two-axes transposes are recognised by the structure of the letters, whatever the rank.
  const auto cv = frac(24, 5);
  const TensorData t3 = run("ab->ba", {dense({2, 3, 4}, cv)});
  EXPECT_EQ(shape_of(t3), (std::vector<u64>{2, 4, 3}));
  EXPECT_EQ(values(t3)[1 * 12 + 2 * 3 + 1], cv[1 * 12 + 1 * 4 + 2]);
  EXPECT_EQ(shape_of(run("abc->acb", {dense({3, 4}, frac(12, 1))})), (std::vector<u64>{4, 3}));
  EXPECT_EQ(shape_of(run("xéü->xüé", {dense({2, 3, 4}, cv)})), (std::vector<u64>{2, 4, 3}));
  EXPECT_EQ(values(run("ii->", {iota({0, 5})})), (std::vector<double>{0.0}));
  EXPECT_FALSE(std::signbit(values(run("ii->", {iota({0, 5})}))[0]));
}

TEST(Einsum, SummationOrderAndSignedZeros) {
  // Sequential summation from +0.0 loses the 1.
  EXPECT_EQ(values(run("i,i->", {dense({3}, {1e16, 1, -1e16}), dense({3}, {1, 1, 1})})), (std::vector<double>{0.0}));
  const double dz = values(run("i,i->", {dense({1}, {-0.0}), dense({1}, {1.0})}))[0];
  EXPECT_EQ(dz, 0.0);
  EXPECT_FALSE(std::signbit(dz));
  EXPECT_TRUE(std::signbit(values(run("i,j->ij", {dense({1}, {-0.0}), dense({1}, {1.0})}))[0]));
  const TensorData z = run("bij,bjk->bik", {iota({2, 3, 0}), iota({2, 0, 4})});
  EXPECT_EQ(shape_of(z), (std::vector<u64>{2, 3, 4}));
  for (double x : values(z)) EXPECT_TRUE(x == 0.0 && !std::signbit(x));
}

TEST(Einsum, Failures) {
  struct Case {
    std::string eq;
    std::vector<ShapeVec> shapes;
    std::string text;
  };
  auto unsupported = [](const std::string& eq) { return "einsum: unsupported pattern '" + eq + "'"; };
  auto single = [](const std::string& eq) { return "einsum: unsupported single-operand pattern '" + eq + "'"; };
  auto eqf = [](const std::string& text, int l, int r) {
    return "assertion `left == right` failed: " + text + "\n  left: " + std::to_string(l) + "\n right: " +
           std::to_string(r);
  };
  auto plain = [](int l, int r) {
    return "assertion `left == right` failed\n  left: " + std::to_string(l) + "\n right: " + std::to_string(r);
  };
  const std::vector<Case> cases = {
      {"ij,jk->ik", {{2, 3}}, eqf("einsum: subscript has 2 operand(s) but 1 tensor(s) provided", 2, 1)},
      {"ij,", {{2, 3}}, eqf("einsum: subscript has 2 operand(s) but 1 tensor(s) provided", 2, 1)},
      {"ab,bc->ac", {{2, 3}, {3, 4}}, unsupported("ab,bc->ac")},
      {" i j,jk->ik", {{2, 3}, {3, 4}}, unsupported(" i j,jk->ik")},
      {"ij,jk", {{2, 3}, {3, 4}}, unsupported("ij,jk")},
      {"i,i,i->", {{2}, {2}, {2}}, unsupported("i,i,i->")},
      {"i->i", {{3}}, single("i->i")},
      {"->", {{3}}, single("->")},
      {"ab->ba", {{3}}, single("ab->ba")},
      {"i->i", {{2, 3}}, single("i->i")},
      {"ij->ji", {{2, 3, 4}}, eqf("einsum ij->ji: requires 2-D input", 3, 2)},
      {"ii->", {{3}}, eqf("einsum ii->: requires 2-D input", 1, 2)},
      {"i,i->", {{2, 2}, {2}}, eqf("einsum i,i->: a must be 1-D", 2, 1)},
      {"i,i->", {{3}, {5}}, eqf("einsum i,i->: length mismatch", 3, 5)},
      {"ij,jk->ik", {{3}, {3, 4}}, eqf("einsum ij,jk->ik: a must be 2-D", 1, 2)},
      {"ij,jk->ik", {{2, 3}, {4, 5}},
       "assertion `left == right` failed: matmul: inner dimension mismatch: 3 vs 4\n  left: 3\n right: 4"},
      {"ij,j->i", {{2, 3}, {4}}, eqf("einsum ij,j->i: k-dim mismatch", 3, 4)},
      {"ij,kj->ik", {{2, 3}, {2, 4}}, eqf("einsum ij,kj->ik: k-dim mismatch", 3, 4)},
      {"bij,bjk->bik", {{2, 3, 4}}, eqf("einsum: subscript has 2 operand(s) but 1 tensor(s) provided", 2, 1)},
      {"bij,bjk->bik", {{2, 3, 4}, {3, 4, 5}}, plain(3, 2)},
      {"bij,bjk->bik", {{2, 3, 4}, {2, 5, 5}}, plain(5, 4)},
      {"bik,bk->bi", {{2, 3, 4}, {2, 5}}, plain(5, 4)},
      {"bi,bj->bij", {{2, 3}, {3, 3}}, plain(3, 2)},
      {"bik,bk->bi", {{2, 3}, {2, 5}}, eqf("einsum bik,bk->bi: a must be 3-D", 2, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eq);
    std::vector<TensorData> ops;
    for (const auto& s : c.shapes) ops.push_back(iota(s));
    EXPECT_EQ(failure_text([&] { run(c.eq, ops); }), c.text);
  }
}

}  // namespace
