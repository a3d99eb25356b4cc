#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backend_views.hpp"
#include "failure_capture.hpp"
#include "ops/shape_ops.hpp"
#include "tensor_values.hpp"

namespace {

using namespace backend_test;
using u64 = std::uint64_t;
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using orlix_test::eqf;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
  return true;
}

// ---- where_cond ----------------------------------------------------------------------------------------------

TEST(WhereCond, SelectsWithoutBlending) {
  const std::vector<double> cond = {2.0, -0.5, 0.0, -0.0, kNan, 1.0};
  // The unselected side holds infinities and NaN; the selected side holds -0.0 and ordinary values.
  const std::vector<double> t = {-0.0, 1.5, kInf, kNan, -kInf, 7.0};
  const std::vector<double> f = {kInf, kNan, -0.0, 4.0, 5.0, kNan};
  const std::vector<double> want = {-0.0, 1.5, -0.0, 4.0, 5.0, 7.0};
  for (const auto& c : variants({2, 3}, cond))
    for (const auto& a : variants({2, 3}, t))
      for (const auto& b : variants({2, 3}, f)) {
        SCOPED_TRACE(c.name + " / " + a.name + " / " + b.name);
        const TensorData r = orlix_ops::where_cond(c.t, a.t, b.t);
        EXPECT_EQ(shape_of(r), (std::vector<u64>{2, 3}));
        EXPECT_TRUE(same_bits(values(r), want));
      }
  for (ShapeVec shape : std::vector<ShapeVec>{{6}, {1, 6}, {1, 2, 3}, {2, 1, 1, 3}, {1, 1, 2, 1, 3}, {1, 1, 1, 1, 2, 3}}) {
    SCOPED_TRACE(orlix::format_list(shape));
    EXPECT_TRUE(same_bits(values(orlix_ops::where_cond(dense(shape, cond), dense(shape, t), dense(shape, f))), want));
  }
  EXPECT_EQ(shape_of(orlix_ops::where_cond(iota({0, 2}), iota({0, 2}), iota({0, 2}))), (std::vector<u64>{0, 2}));
}

TEST(WhereCond, Failures) {
  EXPECT_EQ(failure_text([] { orlix_ops::where_cond(iota({2, 3}), iota({2, 3}), iota({3})); }),
            eqf("where_cond: cond and on_false shape mismatch: [2, 3] vs [3]", "[2, 3]", "[3]"));
  EXPECT_EQ(failure_text([] { orlix_ops::where_cond(iota({2, 3}), iota({3}), iota({3})); }),
            eqf("where_cond: cond and on_true shape mismatch: [2, 3] vs [3]", "[2, 3]", "[3]"));
  EXPECT_EQ(failure_text([] {
              orlix_ops::where_cond(TensorData::zeros({}), TensorData::zeros({}), TensorData::zeros({}));
            }),
            "orlix-zuna elementwise_unary failed: StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 0\" }");
  const TensorData past(orlix::Layout({3}, {1}, 1), iota({3}).storage);
  EXPECT_EQ(failure_text([&] { orlix_ops::where_cond(iota({3}), past, iota({3})); }),
            "orlix-zuna elementwise_binary failed: StorageError { reason: \"storage length 3 does not cover layout "
            "physical offsets 1..=3\" }");
}

// ---- masked_softmax ------------------------------------------------------------------------------------------

std::vector<double> softmax_ref(const std::vector<double>& x, const std::vector<double>& m, u64 outer, u64 size,
                                u64 inner) {
  std::vector<double> out(x.size(), 0.0);
  for (u64 o = 0; o < outer; ++o)
    for (u64 i = 0; i < inner; ++i) {
      const u64 base = o * size * inner + i;
      bool any = false;
      double mx = 0;
      for (u64 k = 0; k < size; ++k)
        if (m[base + k * inner] != 0.0) {
          const double v = x[base + k * inner];
          if (!any || !(mx > v)) mx = v;
          any = true;
        }
      if (!any) continue;
      double s = 0;
      for (u64 k = 0; k < size; ++k)
        if (m[base + k * inner] != 0.0) s += (out[base + k * inner] = std::exp(x[base + k * inner] - mx));
      if (s == 0.0) continue;
      for (u64 k = 0; k < size; ++k) out[base + k * inner] /= s;
    }
  return out;
}

TEST(MaskedSoftmax, EveryAxisAndViewAgainstReference) {
  std::vector<double> x(24), m(24);
  for (int i = 0; i < 24; ++i) {
    x[i] = std::sin(i * 1.7) * 3;
    m[i] = (i % 5 == 0) ? 0.0 : (i % 7 == 0 ? kNan : 1.0);
  }
  m[3] = -0.0;
  const u64 shape[] = {2, 3, 4};
  for (u64 dim = 0; dim < 3; ++dim) {
    u64 outer = 1, inner = 1;
    for (u64 j = 0; j < dim; ++j) outer *= shape[j];
    for (u64 j = dim + 1; j < 3; ++j) inner *= shape[j];
    const auto want = softmax_ref(x, m, outer, shape[dim], inner);
    for (const auto& a : variants({2, 3, 4}, x))
      for (const auto& b : variants({2, 3, 4}, m)) {
        SCOPED_TRACE(a.name + " / " + b.name + " dim " + std::to_string(dim));
        EXPECT_TRUE(same_bits(values(orlix_ops::masked_softmax(a.t, b.t, dim)), want));
      }
  }
}

TEST(MaskedSoftmax, RowsMaskedInfinityAndFailures) {
  // Row 0 fully masked stays zero; row 1 is the plain softmax.
  const auto r = values(orlix_ops::masked_softmax(dense({2, 2}, {5, 6, 1, 1}), dense({2, 2}, {0, -0.0, 1, 2}), 1));
  EXPECT_EQ(r, (std::vector<double>{0, 0, 0.5, 0.5}));
  // +inf at a kept position: inf - inf is NaN, and the NaN sum spreads over the row, masked positions included.
  const auto inf_row = values(orlix_ops::masked_softmax(dense({3}, {kInf, 1, 2}), dense({3}, {1, 1, 0}), 0));
  for (double v : inf_row) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(shape_of(orlix_ops::masked_softmax(iota({2, 0}), iota({2, 0}), 1)), (std::vector<u64>{2, 0}));
  EXPECT_EQ(failure_text([] { orlix_ops::masked_softmax(iota({2, 2}), iota({2, 2}), 2); }),
            "masked_softmax: dim 2 out of bounds for 2D input");
  EXPECT_EQ(failure_text([] { orlix_ops::masked_softmax(iota({2, 2}), iota({4}), 0); }),
            eqf("masked_softmax: input and mask must have the same shape", "[2, 2]", "[4]"));
}

// ---- diag and diagonal ---------------------------------------------------------------------------------------

TEST(Diag, PlacesVectorOnDiagonal) {
  EXPECT_EQ(values(orlix_ops::diag(dense({2}, {1, 2}), 1)), (std::vector<double>{0, 1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(values(orlix_ops::diag(dense({2}, {1, 2}), -1)), (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 2, 0}));
  for (const auto& v : variants({3}, {4, 5, 6}))
    EXPECT_EQ(values(orlix_ops::diag(v.t, 0)), (std::vector<double>{4, 0, 0, 0, 5, 0, 0, 0, 6})) << v.name;
  EXPECT_EQ(shape_of(orlix_ops::diag(iota({0}), 2)), (std::vector<u64>{2, 2}));
  EXPECT_EQ(values(orlix_ops::diag(iota({0}), 2)), std::vector<double>(4, 0.0));
  EXPECT_EQ(shape_of(orlix_ops::diag(iota({0}), 0)), (std::vector<u64>{0, 0}));
  EXPECT_EQ(failure_text([] { orlix_ops::diag(iota({2, 2}), 0); }), eqf("diag: input must be 1-D, got 2-D", "2", "1"));
  EXPECT_EQ(failure_text([] { orlix_ops::diag(iota({1}), INT64_MIN); }), "capacity overflow");
}

TEST(Diagonal, LengthsAndValues) {
  struct Case {
    std::int64_t k;
    std::vector<double> want;
  };
  // [[0 1 2 3] [4 5 6 7]]
  const std::vector<Case> cases = {{0, {0, 5}}, {2, {2, 7}}, {3, {3}}, {4, {}}, {-1, {4}}, {-2, {}}, {INT64_MIN, {}}};
  for (const auto& m : variants({2, 4}, {0, 1, 2, 3, 4, 5, 6, 7}))
    for (const auto& c : cases) {
      SCOPED_TRACE(m.name + " k " + std::to_string(c.k));
      const TensorData r = orlix_ops::diagonal(m.t, c.k);
      EXPECT_EQ(shape_of(r), (std::vector<u64>{c.want.size()}));
      EXPECT_EQ(values(r), c.want);
    }
  EXPECT_EQ(failure_text([] { orlix_ops::diagonal(iota({3}), 0); }), eqf("diagonal: input must be 2-D, got 1-D", "1", "2"));
}

// ---- flip, roll, tril, triu ----------------------------------------------------------------------------------

TEST(Flip, EveryAxisOnViews) {
  const std::vector<double> v = {0, 1, 2, 3, 4, 5};
  const std::vector<std::vector<double>> want = {{3, 4, 5, 0, 1, 2}, {2, 1, 0, 5, 4, 3}};
  for (const auto& t : variants({2, 3}, v))
    for (u64 axis = 0; axis < 2; ++axis) EXPECT_EQ(values(orlix_ops::flip(t.t, axis)), want[axis]) << t.name;
  EXPECT_EQ(failure_text([] { orlix_ops::flip(iota({2, 3}), 2); }), "flip: axis 2 out of range for 2-D tensor");
  EXPECT_EQ(shape_of(orlix_ops::flip(iota({0, 3}), 0)), (std::vector<u64>{0, 3}));
}

TEST(Roll, ShiftsWrapAndAdd) {
  struct Case {
    std::vector<std::int64_t> shifts;
    std::vector<u64> dims;
    std::vector<double> want;
  };
  const std::vector<Case> one_axis = {
      {{2}, {0}, {3, 4, 0, 1, 2}},  {{-1}, {0}, {1, 2, 3, 4, 0}},      {{7}, {0}, {3, 4, 0, 1, 2}},
      {{-7}, {0}, {2, 3, 4, 0, 1}}, {{1, 1}, {0, 0}, {3, 4, 0, 1, 2}}, {{}, {}, {0, 1, 2, 3, 4}},
      {{INT64_MIN}, {0}, {3, 4, 0, 1, 2}},  // -2^63 = -3 (mod 5) = 2 (mod 5)
  };
  for (const auto& v : variants({5}, {0, 1, 2, 3, 4}))
    for (const auto& c : one_axis) {
      SCOPED_TRACE(v.name + " " + testing::PrintToString(c.shifts));
      EXPECT_EQ(values(orlix_ops::roll(v.t, c.shifts, c.dims)), c.want);
    }
  const std::int64_t s2[] = {1, -1};
  const u64 d2[] = {0, 1};
  for (const auto& v : variants({2, 3}, {0, 1, 2, 3, 4, 5}))
    EXPECT_EQ(values(orlix_ops::roll(v.t, s2, d2)), (std::vector<double>{4, 5, 3, 1, 2, 0})) << v.name;
}

TEST(Roll, Failures) {
  const std::int64_t s[] = {1};
  const u64 d[] = {1};
  const u64 two[] = {0, 1};
  EXPECT_EQ(failure_text([&] { orlix_ops::roll(iota({3}), s, d); }), "roll: dim 1 out of range for 1-D tensor");
  // An input without elements is copied without looking at the dims.
  EXPECT_EQ(shape_of(orlix_ops::roll(iota({0}), s, d)), (std::vector<u64>{0}));
  EXPECT_EQ(failure_text([&] { orlix_ops::roll(iota({3}), s, two); }),
            eqf("roll: shifts and dims must have equal length", "1", "2"));
}

TEST(Triangles, KeepDiagonalsBatchesAndNaN) {
  const std::vector<double> m = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    bool lower;
    std::int64_t k;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {true, 0, {1, 0, 0, 4, 5, 0, 7, 8, 9}},  {true, -1, {0, 0, 0, 4, 0, 0, 7, 8, 0}},
      {false, 1, {0, 2, 3, 0, 0, 6, 0, 0, 0}}, {false, 0, {1, 2, 3, 0, 5, 6, 0, 0, 9}},
      {true, INT64_MAX, m},                    {false, INT64_MIN, m},
      {true, INT64_MIN, std::vector<double>(9, 0.0)},
  };
  for (const auto& v : variants({3, 3}, m))
    for (const auto& c : cases) {
      SCOPED_TRACE(v.name + (c.lower ? " tril " : " triu ") + std::to_string(c.k));
      EXPECT_EQ(values(c.lower ? orlix_ops::tril(v.t, c.k) : orlix_ops::triu(v.t, c.k)), c.want);
    }
  std::vector<double> batch(18);
  for (int i = 0; i < 18; ++i) batch[i] = i % 9 + 1;
  std::vector<double> want2 = cases[0].want;
  want2.insert(want2.end(), cases[0].want.begin(), cases[0].want.end());
  EXPECT_EQ(values(orlix_ops::tril(dense({2, 3, 3}, batch), 0)), want2);
  const auto masked = values(orlix_ops::triu(dense({2, 2}, {kNan, kNan, kNan, kNan}), 0));
  EXPECT_TRUE(masked[2] == 0.0 && !std::signbit(masked[2]));
  EXPECT_TRUE(std::isnan(masked[1]));
  EXPECT_EQ(failure_text([] { orlix_ops::tril(iota({3}), 0); }), "tril: requires at least a 2-D input, got 1-D");
  EXPECT_EQ(failure_text([] { orlix_ops::triu(iota({3}), 0); }), "triu: requires at least a 2-D input, got 1-D");
}

}  // namespace
