// Slice, squeeze and unsqueeze: views over the input's storage, their gradients (window-only for slice, against
// central finite differences on dense and strided inputs), copy-on-write of a shared gradient buffer, recording
// rules and the failure texts.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "autograd/grad_mode.hpp"
#include "autograd/ops/shape/slice.hpp"
#include "failure_capture.hpp"
#include "ops_support.hpp"

namespace {

using namespace ops_support;
using orlix::AxisRange;
using Ranges = std::vector<AxisRange>;

TEST(SliceView, SharesStorageWithShapeStridesAndOffset) {
  const Var x = leaf({3, 4}, sample(12, -1, 1, 1));
  const Ranges r{{1, 3}, {0, 4}};
  const Var y = orlix_autograd::slice(x, r);
  EXPECT_EQ(shape_of(y.data), (Shape{2, 4}));
  EXPECT_EQ(Shape(y.data.strides().begin(), y.data.strides().end()), (Shape{4, 1}));
  EXPECT_EQ(y.data.offset(), 4u);
  EXPECT_EQ(y.data.storage.as_f64().data(), x.data.storage.as_f64().data());
  ASSERT_TRUE(y.grad_fn);
  EXPECT_EQ(y.grad_fn->name(), "slice");

  backward_ones(y);
  EXPECT_EQ(grad_values(x), (Values{0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(SliceView, ValuesOfEveryWindowMatchIndexing) {
  // Row-major [2, 3, 4] holding 0..23; each case's result is checked against the index arithmetic.
  Values v(24);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  struct Case {
    Ranges ranges;
  };
  const std::vector<Case> cases = {
      {{{0, 2}, {0, 3}, {0, 4}}}, {{{1, 2}, {0, 3}, {0, 4}}}, {{{0, 2}, {1, 3}, {2, 4}}},
      {{{1, 2}, {2, 3}, {3, 4}}}, {{{0, 1}, {0, 3}, {1, 2}}}, {{{0, 2}, {1, 1}, {0, 4}}},
  };
  for (const bool strided : {false, true}) {
    const TensorData base = strided ? non_dense({2, 3, 4}, v) : tensor({2, 3, 4}, v);
    for (const Case& c : cases) {
      const Var y = orlix_autograd::slice(Var(base), c.ranges);
      Values expected;
      for (auto i = c.ranges[0].start; i < c.ranges[0].end; ++i)
        for (auto j = c.ranges[1].start; j < c.ranges[1].end; ++j)
          for (auto k = c.ranges[2].start; k < c.ranges[2].end; ++k) expected.push_back(static_cast<double>(i * 12 + j * 4 + k));
      EXPECT_EQ(values(y.data), expected) << "strided " << strided;
      EXPECT_FALSE(y.grad_fn) << "a constant input records nothing";
    }
  }
}

// L = sum(w * f(x)) with w fixed; the gradient the reverse pass leaves in x against central differences of L.
void check_gradient(const std::string& label, const TensorData& x0, const std::function<Var(const Var&)>& f) {
  const Var x = Var::leaf(x0, true);
  const Var y = f(x);
  const Values w = sample(y.data.numel(), -2, 2, 7);
  backward(y, tensor(shape_of(y.data), w));
  const Values analytic = grad_values(x);

  const Values base = values(x0);
  const double h = 1e-3;
  auto loss = [&](const Values& xv) {
    const Values out = values(f(Var(tensor(shape_of(x0), xv))).data);
    double s = 0;
    for (std::size_t i = 0; i < out.size(); ++i) s += w[i] * out[i];
    return s;
  };
  ASSERT_EQ(analytic.size(), base.size()) << label;
  for (std::size_t i = 0; i < base.size(); ++i) {
    Values plus = base, minus = base;
    plus[i] += h;
    minus[i] -= h;
    const double numeric = (loss(plus) - loss(minus)) / (2 * h);
    EXPECT_NEAR(analytic[i], numeric, 1e-8) << label << " element " << i;
  }
}

TEST(ShapeViewGradients, AgainstFiniteDifferences) {
  struct Case {
    std::string label;
    Shape shape;
    std::function<Var(const Var&)> f;
  };
  const std::vector<Case> cases = {
      {"slice rank 1", {5}, [](const Var& x) { return orlix_autograd::slice(x, Ranges{{1, 4}}); }},
      {"slice rank 2", {3, 4}, [](const Var& x) { return orlix_autograd::slice(x, Ranges{{1, 3}, {1, 3}}); }},
      {"slice rank 4", {2, 3, 2, 3},
       [](const Var& x) { return orlix_autograd::slice(x, Ranges{{1, 2}, {0, 3}, {0, 1}, {1, 3}}); }},
      {"slice rank 6", {2, 2, 1, 2, 2, 3},
       [](const Var& x) { return orlix_autograd::slice(x, Ranges{{0, 1}, {1, 2}, {0, 1}, {0, 2}, {1, 2}, {0, 2}}); }},
      {"slice of a slice", {4, 5},
       [](const Var& x) {
         return orlix_autograd::slice(orlix_autograd::slice(x, Ranges{{1, 4}, {1, 5}}), Ranges{{1, 3}, {0, 2}});
       }},
      {"squeeze all", {2, 1, 3}, [](const Var& x) { return orlix_autograd::squeeze(x, std::nullopt); }},
      {"squeeze axis 1", {2, 1, 3}, [](const Var& x) { return orlix_autograd::squeeze(x, 1); }},
      {"squeeze axis 0 of a row", {1, 4}, [](const Var& x) { return orlix_autograd::squeeze(x, 0); }},
      {"squeeze all ones", {1, 1}, [](const Var& x) { return orlix_autograd::squeeze(x, std::nullopt); }},
      {"unsqueeze front", {2, 3}, [](const Var& x) { return orlix_autograd::unsqueeze(x, 0); }},
      {"unsqueeze middle", {2, 3}, [](const Var& x) { return orlix_autograd::unsqueeze(x, 1); }},
      {"unsqueeze back", {2, 3}, [](const Var& x) { return orlix_autograd::unsqueeze(x, 2); }},
      {"row then squeeze", {3, 4},
       [](const Var& x) { return orlix_autograd::squeeze(orlix_autograd::slice(x, Ranges{{2, 3}, {0, 4}}), 0); }},
      {"unsqueeze then slice", {3},
       [](const Var& x) { return orlix_autograd::slice(orlix_autograd::unsqueeze(x, 1), Ranges{{0, 2}, {0, 1}}); }},
  };
  for (const Case& c : cases) {
    const Values v = sample(count(c.shape), -1, 1, 3);
    check_gradient(c.label, tensor(c.shape, v), c.f);
    if (c.shape.size() >= 1) check_gradient(c.label + " (strided input)", non_dense(c.shape, v), c.f);
  }
}

TEST(SliceBackward, OverlappingWindowsAddUp) {
  const Var x = leaf({6}, sample(6, -1, 1, 2));
  const Var a = orlix_autograd::slice(x, Ranges{{0, 4}});
  const Var b = orlix_autograd::slice(x, Ranges{{2, 6}});
  backward(a, tensor({4}, {1, 2, 3, 4}));
  backward(b, tensor({4}, {10, 20, 30, 40}));
  EXPECT_EQ(grad_values(x), (Values{1, 2, 13, 24, 30, 40}));
}

TEST(SliceBackward, EmptyWindowLeavesTheGradientUntouched) {
  const Var x = leaf({2, 3}, sample(6, -1, 1, 2));
  const Var y = orlix_autograd::slice(x, Ranges{{1, 1}, {0, 3}});
  EXPECT_EQ(shape_of(y.data), (Shape{0, 3}));
  EXPECT_EQ(y.data.numel(), 0u);
  backward(y, tensor({0, 3}, {}));
  EXPECT_EQ(grad_values(x), Values(6, 0.0));
}

TEST(SliceBackward, SharedGradientBufferIsCopiedBeforeTheWindowIsWritten) {
  const Var x = leaf({4}, {1, 2, 3, 4});
  backward(x, tensor({4}, {5, 5, 5, 5}));
  const TensorData held = x.grad->snapshot();  // a caller still reading the gradient
  const Var y = orlix_autograd::slice(x, Ranges{{1, 3}});
  backward(y, tensor({2}, {1, 1}));
  EXPECT_EQ(values(held), (Values{5, 5, 5, 5}));
  EXPECT_EQ(grad_values(x), (Values{5, 6, 6, 5}));
}

TEST(SliceBackward, WritesOnlyTheWindowOfANonDenseSlot) {
  // The slot holds a strided view over a larger buffer: elements between its strides are never touched.
  const Var x = leaf({3}, {0, 0, 0});
  TensorData wide = tensor({7}, {-1, -1, -1, -1, -1, -1, -1});
  x.grad->replace(TensorData(orlix::Layout(orlix::ShapeVec{3}, orlix::ShapeVec{2}, 1), wide.storage));
  wide = TensorData();
  const Var y = orlix_autograd::slice(x, Ranges{{1, 3}});
  backward(y, tensor({2}, {10, 20}));
  const TensorData slot = x.grad->snapshot();
  EXPECT_EQ(values(slot), (Values{-1, 9, 19}));
  const auto all = slot.storage.as_f64();
  EXPECT_EQ(Values(all.begin(), all.end()), (Values{-1, -1, -1, 9, -1, 19, -1}));
}

TEST(SqueezeUnsqueeze, ShapesAndStrides) {
  const Var x(tensor({2, 1, 3}, sample(6, -1, 1, 4)));
  const Var all = orlix_autograd::squeeze(x, std::nullopt);
  EXPECT_EQ(shape_of(all.data), (Shape{2, 3}));
  EXPECT_EQ(Shape(all.data.strides().begin(), all.data.strides().end()), (Shape{3, 1}));
  EXPECT_EQ(all.data.storage.as_f64().data(), x.data.storage.as_f64().data());
  EXPECT_EQ(shape_of(orlix_autograd::squeeze(x, 1).data), (Shape{2, 3}));

  const Var ones(tensor({1, 1}, {7.5}));
  const Var r0 = orlix_autograd::squeeze(ones, std::nullopt);
  EXPECT_EQ(r0.data.rank(), 0u);
  EXPECT_EQ(values(r0.data), (Values{7.5}));

  const Var m(tensor({2, 3}, sample(6, -1, 1, 5)));
  struct Case {
    std::size_t axis;
    Shape shape;
    Shape strides;
  };
  for (const Case& c : std::vector<Case>{{0, {1, 2, 3}, {3, 3, 1}}, {1, {2, 1, 3}, {3, 1, 1}}, {2, {2, 3, 1}, {3, 1, 1}}}) {
    const Var u = orlix_autograd::unsqueeze(m, c.axis);
    EXPECT_EQ(shape_of(u.data), c.shape) << c.axis;
    EXPECT_EQ(Shape(u.data.strides().begin(), u.data.strides().end()), c.strides) << c.axis;
    EXPECT_EQ(values(u.data), values(m.data));
  }
}

TEST(SqueezeUnsqueeze, NodesAndGradientShapes) {
  const Var x = leaf({2, 1, 3}, sample(6, -1, 1, 6));
  const Var s = orlix_autograd::squeeze(x, std::nullopt);
  ASSERT_TRUE(s.grad_fn);
  EXPECT_EQ(s.grad_fn->name(), "squeeze");
  backward_ones(s);
  EXPECT_EQ(shape_of(x.grad->snapshot()), (Shape{2, 1, 3}));

  const Var u = orlix_autograd::unsqueeze(x, 3);
  ASSERT_TRUE(u.grad_fn);
  EXPECT_EQ(u.grad_fn->name(), "unsqueeze");
  backward_ones(u);
  EXPECT_EQ(shape_of(x.grad->snapshot()), (Shape{2, 1, 3}));
  EXPECT_EQ(grad_values(x), Values(6, 2.0));

  // A rank-0 result of squeezing an all-ones shape still sends its gradient back.
  const Var one = leaf({1, 1}, {3.0});
  const Var r0 = orlix_autograd::squeeze(one, std::nullopt);
  backward(r0, TensorData::full(std::span<const std::uint64_t>{}, 4.0));
  EXPECT_EQ(grad_values(one), (Values{4.0}));
}

TEST(ShapeViewRecording, NothingUnderNoGradOrWithoutSlot) {
  const Var x = leaf({2, 2}, {1, 2, 3, 4});
  const Var c(tensor({2, 2}, {1, 2, 3, 4}));
  const std::vector<std::function<Var(const Var&)>> ops = {
      [](const Var& v) { return orlix_autograd::slice(v, Ranges{{0, 1}, {0, 2}}); },
      [](const Var& v) { return orlix_autograd::squeeze(v, std::nullopt); },
      [](const Var& v) { return orlix_autograd::unsqueeze(v, 0); },
  };
  for (const auto& op : ops) {
    EXPECT_TRUE(op(x).grad_fn);
    EXPECT_FALSE(op(c).grad_fn);
    EXPECT_FALSE(op(c).grad);
    orlix::NoGradGuard guard;
    const Var r = op(x);
    EXPECT_FALSE(r.grad_fn);
    EXPECT_FALSE(r.grad);
  }
}

TEST(ShapeViewFailures, Texts) {
  const Var x = leaf({3, 4}, sample(12, -1, 1, 8));
  const Var y(tensor({2, 1, 3}, sample(6, -1, 1, 9)));
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fewer ranges", [&] { (void)orlix_autograd::slice(x, Ranges{{0, 1}}); }, "ranges.len() != ndim"},
      {"end beyond extent", [&] { (void)orlix_autograd::slice(x, Ranges{{0, 3}, {2, 5}}); }, "slice [2..5) out of dim 1=4"},
      {"end below start", [&] { (void)orlix_autograd::slice(x, Ranges{{2, 1}, {0, 4}}); }, "slice [2..1) out of dim 0=3"},
      {"squeeze extent 2", [&] { (void)orlix_autograd::squeeze(y, 0); }, "squeeze: axis 0 has size 2, expected 1"},
      {"squeeze beyond rank", [&] { (void)orlix_autograd::squeeze(y, 3); }, "squeeze: axis 3 out of bounds for ndim 3"},
      {"unsqueeze beyond rank", [&] { (void)orlix_autograd::unsqueeze(Var(tensor({2, 3}, sample(6, 0, 1, 1))), 3); },
       "unsqueeze: axis 3 out of bounds for ndim 2"},
  };
  for (const Case& c : cases) {
    const std::string text = failure_text(c.call);
    EXPECT_NE(text.find(c.text), std::string::npos) << c.label << ": " << text;
  }
  // A failed forward records nothing and leaves the input's gradient alone.
  EXPECT_EQ(grad_values(x), Values(12, 0.0));
}

}  // namespace
