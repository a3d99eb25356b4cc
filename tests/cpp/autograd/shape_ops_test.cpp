// The differentiable shape, structure and selection operations: one gradient-check table over every node kind
// (dense and non-dense inputs), then the worked examples and failure texts of each family, views against copies,
// and the recording rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "autograd/grad_mode.hpp"
#include "autograd/ops/shape/all.hpp"
#include "failure_capture.hpp"
#include "gradcheck.hpp"

namespace {

using namespace ops_support;
using namespace gradcheck;
using orlix_test::eqf;
namespace ag = orlix_autograd;
using U = std::vector<std::uint64_t>;

Values iota(std::size_t n, double from = 0.0) {
  Values v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<double>(i);
  return v;
}
Shape strides_of(const TensorData& t) { return Shape(t.strides().begin(), t.strides().end()); }
const double* base_of(const TensorData& t) { return t.storage.as_f64().data(); }

Var es(std::string_view s, const std::vector<Var>& v) { return ag::einsum(s, v); }

Case one(std::string name, Shape shape, std::function<Var(const Var&)> f) {
  return Case{std::move(name), {{std::move(shape), -2, 2}}, [f](const std::vector<Var>& v) { return f(v[0]); }};
}

// ---- gradients of every node kind -----------------------------------------------------------------------------

std::vector<Case> view_and_copy_cases() {
  const TensorData idx = tensor({4}, {2, 0, 2, 1});
  return {
      one("permute", {2, 3, 4}, [](const Var& x) { return ag::permute(x, U{2, 0, 1}); }),
      one("transpose", {2, 3, 4}, [](const Var& x) { return ag::transpose(x, 0, 2); }),
      one("flip 0", {3, 2}, [](const Var& x) { return ag::flip(x, 0); }),
      one("flip 1", {3, 2}, [](const Var& x) { return ag::flip(x, 1); }),
      one("reshape", {2, 3, 2}, [](const Var& x) { return ag::reshape_vec(x, {3, 4}); }),
      one("reshape of a permuted value", {2, 3}, [](const Var& x) { return ag::reshape_vec(ag::permute(x, U{1, 0}), {6}); }),
      one("contiguous", {3, 4}, [](const Var& x) { return ag::contiguous(ag::transpose(x, 0, 1)); }),
      one("broadcast_to", {3, 1}, [](const Var& x) { return ag::broadcast_to(x, {3, 4}); }),
      one("broadcast_to two axes", {1, 2, 1}, [](const Var& x) { return ag::broadcast_to(x, {3, 2, 2}); }),
      one("tile", {2, 3}, [](const Var& x) { return ag::tile(x, U{2}); }),
      one("tile grows rank", {2, 3}, [](const Var& x) { return ag::tile(x, U{2, 1, 3}); }),
      one("tile rank 3", {2, 1, 3}, [](const Var& x) { return ag::tile(x, U{2, 3, 2}); }),
      one("slice", {4, 3}, [](const Var& x) { return ag::slice(x, std::vector<orlix::AxisRange>{{1, 3}, {0, 2}}); }),
      one("squeeze axis", {2, 1, 3}, [](const Var& x) { return ag::squeeze(x, 1); }),
      one("squeeze all", {2, 1, 3}, [](const Var& x) { return ag::squeeze(x, std::nullopt); }),
      one("unsqueeze", {2, 3}, [](const Var& x) { return ag::unsqueeze(x, 2); }),
      one("split piece", {7, 2}, [](const Var& x) { return ag::split(x, 3, 0)[2]; }),
      one("split all pieces", {2, 5}, [](const Var& x) {
        const std::vector<Var> pieces = ag::split(x, 2, 1);
        return ag::cat(pieces, 1);
      }),
      one("pad", {2, 3}, [](const Var& x) {
        const std::vector<ag::PadPair> p{{1, 0}, {2, 1}};
        return ag::pad(x, p, 9.0);
      }),
      one("roll", {3, 4}, [](const Var& x) {
        const std::vector<std::int64_t> s{1, -3};
        return ag::roll(x, s, U{0, 1});
      }),
      one("tril", {2, 3, 3}, [](const Var& x) { return ag::tril(x, 0); }),
      one("triu", {3, 4}, [](const Var& x) { return ag::triu(x, 1); }),
      one("diag", {3}, [](const Var& x) { return ag::diag(x, -1); }),
      one("diagonal crop", {2, 3}, [](const Var& x) { return ag::diagonal(x, 1); }),
      one("diagonal pad", {3, 2}, [](const Var& x) { return ag::diagonal(x, 0); }),
      one("index_select", {4, 2}, [idx](const Var& x) { return ag::index_select(x, 0, idx); }),
      one("index_select inner", {2, 3, 2}, [idx](const Var& x) { return ag::index_select(x, 1, idx); }),
      one("gather", {2, 3}, [](const Var& x) { return ag::gather(x, 1, tensor({2, 4}, {0, 2, 2, 1, 1, 1, 0, 2})); }),
  };
}

std::vector<Case> multi_input_cases() {
  std::vector<Case> out;
  out.push_back({"cat", {{{2, 3}, -2, 2}, {{4, 3}, -2, 2}}, [](const std::vector<Var>& v) { return ag::cat(v, 0); }});
  out.push_back({"cat with a constant", {{{2, 3}, -2, 2}, {{2, 1}, -2, 2, false}, {{2, 2}, -2, 2}},
                 [](const std::vector<Var>& v) { return ag::cat(v, 1); }});
  out.push_back({"stack", {{{2, 3}, -2, 2}, {{2, 3}, -2, 2}, {{2, 3}, -2, 2}},
                 [](const std::vector<Var>& v) { return ag::stack(v, 1); }});
  out.push_back({"scatter_add", {{{3, 4}, -2, 2}, {{2, 4}, -2, 2}}, [](const std::vector<Var>& v) {
                   return ag::scatter_add(v[0], 0, tensor({2, 4}, {0, 2, 2, 1, 1, 1, 0, 2}), v[1]);
                 }});
  out.push_back({"scatter_add with an index smaller than the input", {{{3, 4}, -2, 2}, {{2, 2}, -2, 2}},
                 [](const std::vector<Var>& v) { return ag::scatter_add(v[0], 1, tensor({2, 2}, {3, 3, 0, 1}), v[1]); }});
  for (bool accumulate : {false, true}) {
    out.push_back({std::string("index_put accumulate=") + (accumulate ? "true" : "false"),
                   {{{3, 2}, -2, 2}, {{2, 2}, -2, 2}}, [accumulate](const std::vector<Var>& v) {
                     return ag::index_put(v[0], tensor({2}, {2, 0}), v[1], accumulate);
                   }});
    out.push_back({std::string("index_put values of another shape, accumulate=") + (accumulate ? "true" : "false"),
                   {{{3, 2}, -2, 2}, {{4}, -2, 2}}, [accumulate](const std::vector<Var>& v) {
                     return ag::index_put(v[0], tensor({2}, {1, 2}), v[1], accumulate);
                   }});
  }
  const std::vector<std::pair<Shape, Shape>> pairs = {{{2, 3}, {2, 3}}, {{2, 3}, {3}}, {{3}, {2, 1}}, {{1}, {4}}};
  for (const auto& [a, b] : pairs) {
    std::string shapes(" ");
    shapes.append(orlix::format_list(a)).append(" ").append(orlix::format_list(b));
    out.push_back({"maximum" + shapes, {{a, -2, 2}, {b, -2, 2}},
                   [](const std::vector<Var>& v) { return ag::maximum(v[0], v[1]); }});
    out.push_back({"minimum" + shapes, {{a, -2, 2}, {b, -2, 2}},
                   [](const std::vector<Var>& v) { return ag::minimum(v[0], v[1]); }});
  }
  return out;
}

TEST(ShapeGradients, EveryOneInputKind) {
  for (const Case& c : view_and_copy_cases())
    for (bool dense : {true, false}) check(c, dense);
}

TEST(ShapeGradients, EveryMultiInputKind) {
  for (const Case& c : multi_input_cases())
    for (bool dense : {true, false}) check(c, dense);
}

// ---- seeds of any layout -----------------------------------------------------------------------------------------

// A seed gradient of the output's shape in some layout: a transposed or strided view, an axis stretched with
// stride 0, or one element at an offset for rank 0.
using SeedMaker = std::function<TensorData(const Shape&)>;

TensorData strided_seed(const Shape& shape) {
  const Values w = sample(count(shape), -1, 1, 5);
  if (shape.empty()) {
    const TensorData two = tensor({2}, {9.0, w[0]});
    return TensorData(orlix::Layout(ShapeVec{}, ShapeVec{}, 1), two.storage);
  }
  return non_dense(shape, w);
}

TensorData stretched_seed(const Shape& shape) {
  if (shape.empty()) return strided_seed(shape);
  Shape row = shape;
  row[0] = 1;
  const TensorData base = tensor(row, sample(count(row), -1, 1, 6));
  ShapeVec strides = base.strides();
  strides[0] = 0;
  return TensorData(orlix::Layout(ShapeVec(shape), std::move(strides), 0), base.storage);
}

// The gradients of the differentiable inputs of `c` (dense inputs at fixed values) for the seed `seed_of` makes.
std::vector<Values> seeded_grads(const Case& c, const SeedMaker& seed_of, bool dense_copy) {
  std::vector<Var> leaves;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    const Input& in = c.inputs[i];
    TensorData t = tensor(in.shape, sample(count(in.shape), in.lo, in.hi, 3 + i));
    leaves.push_back(in.differentiable ? Var::leaf(std::move(t), true) : Var(std::move(t)));
  }
  const Var y = c.f(leaves);
  const Shape shape = shape_of(y.data);
  const TensorData seed = seed_of(shape);
  if (dense_copy) {
    const Values v = shape.empty() ? Values{seed.storage_elements()[seed.offset()]} : values(seed);
    backward(y, tensor(shape, v));
  } else {
    backward(y, seed);
  }
  std::vector<Values> out;
  for (std::size_t i = 0; i < leaves.size(); ++i)
    if (c.inputs[i].differentiable) out.push_back(grad_values(leaves[i]));
  return out;
}

TEST(ShapeGradients, SeedsOfAnyLayoutGiveTheGradientsOfTheirDenseCopies) {
  std::vector<Case> cases = view_and_copy_cases();
  for (Case& c : multi_input_cases()) cases.push_back(std::move(c));
  cases.push_back(one("squeeze all to rank 0", {1, 1}, [](const Var& x) { return ag::squeeze(x, std::nullopt); }));
  cases.push_back(one("reshape to rank 1", {2, 3}, [](const Var& x) { return ag::reshape_vec(x, {6}); }));
  cases.push_back(one("masked_fill", {2, 3},
                      [](const Var& x) { return ag::masked_fill(x, tensor({2, 3}, {1, 0, 0, 2, 0, 1}), 5.0); }));
  cases.push_back({"where_cond broadcast", {{{2, 1}, -2, 2}, {{3}, -2, 2}}, [](const std::vector<Var>& v) {
                     return ag::where_cond(constant({2, 3}, {1, 0, 1, 0, 1, 1}), v[0], v[1]);
                   }});
  // The einsum patterns end in matrix products, whose summation route may depend on the gradient's layout: those
  // gradients agree to rounding, every other node's to the bit.
  const std::size_t exact = cases.size();
  for (const char* pattern : {"ij,jk->ik", "bij,bjk->bik", "ij->ji", "i,j->ij"}) {
    const std::string p(pattern);
    const bool batched = p[0] == 'b', outer = p[0] == 'i' && p[1] == ',';
    const Shape a = batched ? Shape{2, 2, 3} : outer ? Shape{2} : Shape{2, 3};
    const Shape b = batched ? Shape{2, 3, 2} : outer ? Shape{3} : Shape{3, 4};
    std::vector<Input> inputs{{a, -2, 2}};
    if (p.find(',') != std::string::npos) inputs.push_back({b, -2, 2});
    cases.push_back({"einsum " + p, inputs, [p](const std::vector<Var>& v) { return es(p, v); }});
  }
  const std::vector<std::pair<std::string, SeedMaker>> seeds = {{"strided", strided_seed},
                                                                {"stretched", stretched_seed}};
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    for (const auto& [kind, seed_of] : seeds) {
      SCOPED_TRACE(c.name + " with a " + kind + " seed");
      try {  // each case reports on its own
        const std::vector<Values> got = seeded_grads(c, seed_of, false);
        const std::vector<Values> want = seeded_grads(c, seed_of, true);
        if (n < exact) {
          EXPECT_EQ(got, want);
          continue;
        }
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].size(), want[i].size());
          for (std::size_t j = 0; j < got[i].size(); ++j) EXPECT_NEAR(got[i][j], want[i][j], 1e-14);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

TEST(ShapeGradients, SecondPassAddsAgain) {
  const Var x = leaf({2, 3}, iota(6));
  const Var y = ag::tile(x, U{2});
  backward_ones(y);
  backward_ones(y);
  EXPECT_EQ(grad_values(x), Values(6, 4.0));
  // Through a chain, the second pass also re-adds what the first left in the intermediate cells.
  const Var z = leaf({2, 3}, iota(6));
  const Var w = ag::flip(ag::permute(z, U{1, 0}), 1);
  backward_ones(w);
  backward_ones(w);
  EXPECT_EQ(grad_values(z), Values(6, 3.0));
}

TEST(ShapeGradients, NothingIsRecordedUnderNoGradOrForConstants) {
  const Var x = leaf({2, 3}, iota(6));
  const Var c = constant({2, 3}, iota(6));
  orlix::NoGradGuard guard;
  for (const Var& y : {ag::permute(x, U{1, 0}), ag::flip(x, 0), ag::reshape_vec(ag::transpose(x, 0, 1), {6}),
                       ag::broadcast_to(x, {2, 3}), ag::tile(x, U{2}), ag::cat(std::vector<Var>{x, c}, 0),
                       ag::stack(std::vector<Var>{x, c}, 0), ag::roll(x, std::vector<std::int64_t>{1}, U{1}),
                       ag::index_select(x, 0, tensor({1}, {1})), ag::maximum(x, c)}) {
    EXPECT_FALSE(y.requires_grad());
    EXPECT_FALSE(y.grad_fn);
  }
}

// ---- permute, transpose, flip -----------------------------------------------------------------------------------

TEST(Permute, IsAViewWithPermutedStridesAndInverseKept) {
  const Var x = leaf({2, 3, 4}, iota(24));
  const Var y = ag::permute(x, U{2, 0, 1});
  EXPECT_EQ(shape_of(y.data), (Shape{4, 2, 3}));
  EXPECT_EQ(strides_of(y.data), (Shape{1, 12, 4}));
  EXPECT_EQ(base_of(y.data), base_of(x.data));
  ASSERT_TRUE(y.grad_fn);
  EXPECT_EQ(y.grad_fn->name(), "permute");
  backward_ones(y);
  EXPECT_EQ(shape_of(x.grad->snapshot()), (Shape{2, 3, 4}));
  EXPECT_EQ(grad_values(x), Values(24, 1.0));
}

TEST(Permute, TransposeOfAnAxisWithItselfIsTheInput) {
  const Var x = leaf({2, 3}, iota(6));
  const Var y = ag::transpose(x, 1, 1);
  EXPECT_EQ(y.grad.get(), x.grad.get());
  EXPECT_FALSE(y.grad_fn);
  const Var t = ag::transpose(x, 0, 1);
  EXPECT_EQ(t.grad_fn->name(), "permute");
  EXPECT_EQ(values(t.data), (Values{0, 3, 1, 4, 2, 5}));
}

TEST(Permute, FailureTexts) {
  const Var m = constant({2, 3}, iota(6));
  const Var r3 = constant({2, 3, 4}, iota(24));
  EXPECT_EQ(failure_text([&] { ag::transpose(m, 0, 2); }), "transpose: dimensions out of bounds");
  EXPECT_EQ(failure_text([&] { ag::permute(m, U{0, 0}); }),
            "orlix-zuna permute validation failed: StorageError { reason: \"Duplicate axis 0 in transposition\" }");
  EXPECT_EQ(failure_text([&] { ag::permute(m, U{0, 2}); }),
            "orlix-zuna permute validation failed: StorageError { reason: \"Axis 2 out of range for transposition\" }");
  EXPECT_EQ(failure_text([&] { ag::permute(r3, U{1, 0}); }),
            "orlix-zuna permute validation failed: ShapeMismatch { lhs: [3], rhs: [2] }");
  EXPECT_EQ(failure_text([&] { ag::flip(m, 2); }), "flip: axis 2 out of range for 2-D tensor");
}

TEST(Flip, ReversesIntoANewBufferAndBack) {
  const Var x = leaf({4}, {1, 2, 3, 4});
  const Var y = ag::flip(x, 0);
  EXPECT_EQ(values(y.data), (Values{4, 3, 2, 1}));
  EXPECT_NE(base_of(y.data), base_of(x.data));
  backward(y, tensor({4}, {10, 20, 30, 40}));
  EXPECT_EQ(grad_values(x), (Values{40, 30, 20, 10}));
  EXPECT_EQ(values(ag::flip(constant({2, 3}, iota(6)), 1).data), (Values{2, 1, 0, 5, 4, 3}));
  EXPECT_EQ(ag::flip(constant({0, 3}, {}), 1).data.numel(), 0u);
}

// ---- reshape, contiguous ----------------------------------------------------------------------------------------

TEST(Reshape, RowMajorValuesAreViewsEvenWithAnOffset) {
  const Var x = leaf({2, 3}, iota(6));
  const Var y = ag::reshape_pair(x, 3, 2);
  EXPECT_EQ(base_of(y.data), base_of(x.data));
  EXPECT_EQ(y.grad_fn->name(), "reshape");
  backward_ones(y);
  EXPECT_EQ(grad_values(x), Values(6, 1.0));

  // Rows 1 and 2 of a [3, 4] value: offset 4, still row-major.
  const Var rows = ag::slice(constant({3, 4}, iota(12)), std::vector<orlix::AxisRange>{{1, 3}, {0, 4}});
  const Var flat = ag::reshape_vec(rows, {8});
  EXPECT_EQ(flat.data.offset(), 4u);
  EXPECT_EQ(values(flat.data), iota(8, 4.0));

  // Extent-1 axes of any stride do not count.
  const Var u = ag::unsqueeze(constant({2, 3}, iota(6)), 1);
  EXPECT_EQ(base_of(ag::reshape_vec(u, {6}).data), base_of(u.data));
  // All six entry points give the same view.
  const Var s = leaf({2, 2, 3}, iota(12));
  EXPECT_EQ(shape_of(ag::reshape_arr3(s, {3, 2, 2}).data), (Shape{3, 2, 2}));
  EXPECT_EQ(shape_of(ag::reshape_arr4(s, {1, 3, 2, 2}).data), (Shape{1, 3, 2, 2}));
  EXPECT_EQ(shape_of(ag::reshape_slice(s, U{12}).data), (Shape{12}));
  EXPECT_EQ(ag::reshape(s, orlix::ShapeVec{2, 2, 3}).grad_fn->name(), "reshape");
}

TEST(Reshape, AStridedValueIsCopiedOnceThroughContiguous) {
  const Var x = leaf({2, 3}, iota(6));
  const Var p = ag::permute(x, U{1, 0});  // [3, 2], strides [1, 3]
  const Var y = ag::reshape_vec(p, {6});
  EXPECT_EQ(values(y.data), (Values{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(y.grad_fn->name(), "reshape");
  EXPECT_EQ(y.grad_fn->inputs()[0].grad_fn->name(), "contiguous");
  backward(y, tensor({6}, iota(6)));
  EXPECT_EQ(grad_values(x), (Values{0, 2, 4, 1, 3, 5}));
}

TEST(Reshape, FailureTexts) {
  const Var x = constant({2, 3}, iota(6));
  EXPECT_EQ(failure_text([&] { ag::reshape_vec(x, {4, 2}); }),
            "orlix-zuna reshape validation failed: ShapeMismatch { lhs: [2, 3], rhs: [4, 2] }");
  EXPECT_EQ(failure_text([&] { ag::reshape_vec(x, {1, 1, 1, 1, 1, 2, 3}); }),
            "orlix-zuna reshape validation failed: StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 7\" }");
}

TEST(Contiguous, RowMajorIsTheInputAndOthersAreCopied) {
  const Var x = leaf({2, 3}, iota(6));
  const Var same = ag::contiguous(x);
  EXPECT_EQ(same.grad.get(), x.grad.get());
  EXPECT_FALSE(same.grad_fn);
  const Var c = ag::contiguous(ag::permute(x, U{1, 0}));
  EXPECT_EQ(c.grad_fn->name(), "contiguous");
  EXPECT_EQ(c.data.offset(), 0u);
  EXPECT_EQ(strides_of(c.data), (Shape{2, 1}));
  EXPECT_EQ(values(c.data), (Values{0, 3, 1, 4, 2, 5}));
}

// ---- broadcast_to -----------------------------------------------------------------------------------------------

TEST(BroadcastTo, CopiesAndSumsTheGradientBack) {
  const Var x = leaf({2, 1}, {1, 2});
  const Var y = ag::broadcast_to(x, {2, 3});
  EXPECT_EQ(values(y.data), (Values{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(y.grad_fn->name(), "broadcast_to");
  backward_ones(y);
  EXPECT_EQ(grad_values(x), (Values{3, 3}));

  const Var one = leaf({1, 1}, {5});
  backward(ag::broadcast_to(one, {2, 3}), tensor({2, 3}, iota(6)));
  EXPECT_EQ(grad_values(one), (Values{15}));

  const Var same = leaf({2, 2}, iota(4));
  const Var copy = ag::broadcast_to(same, {2, 2});
  EXPECT_NE(base_of(copy.data), base_of(same.data));
  backward_ones(copy);
  EXPECT_EQ(grad_values(same), Values(4, 1.0));

  EXPECT_EQ(ag::broadcast_to(constant({1, 3}, iota(3)), {0, 3}).data.numel(), 0u);
  // A strided input is read through its strides.
  EXPECT_EQ(values(ag::broadcast_to(ag::permute(constant({1, 3}, iota(3)), U{1, 0}), {3, 2}).data),
            (Values{0, 0, 1, 1, 2, 2}));
}

TEST(BroadcastTo, FailureTexts) {
  EXPECT_EQ(failure_text([] { ag::broadcast_to(constant({3}, iota(3)), {2, 3}); }),
            eqf("broadcast_to: target rank 2 must match input rank 1", "2", "1"));
  EXPECT_EQ(failure_text([] { ag::broadcast_to(constant({2, 3}, iota(6)), {2, 4}); }),
            "broadcast_to: incompatible dimension at axis 1: input=3, target=4");
}

// ---- cat, split, stack ------------------------------------------------------------------------------------------

TEST(Cat, OneInputIsItsValueAndSlicesGoBackInOrder) {
  const Var a = leaf({2, 3}, iota(6));
  const Var alone = ag::cat(std::vector<Var>{a}, 0);
  EXPECT_EQ(base_of(alone.data), base_of(a.data));
  EXPECT_EQ(alone.grad_fn->name(), "cat");

  const Var b = constant({1, 3}, iota(3, 10));
  const Var c = leaf({2, 3}, iota(6, 20));
  const Var y = ag::cat(std::vector<Var>{a, b, c}, 0);
  EXPECT_EQ(shape_of(y.data), (Shape{5, 3}));
  backward(y, tensor({5, 3}, iota(15)));
  EXPECT_EQ(grad_values(a), iota(6));
  EXPECT_EQ(grad_values(c), iota(6, 9)) << "the constant's rows still count in the offsets";
  EXPECT_EQ(values(ag::cat(std::vector<Var>{constant({2, 3}, iota(6)), constant({2, 4}, iota(8))}, 1).data),
            (Values{0, 1, 2, 0, 1, 2, 3, 3, 4, 5, 4, 5, 6, 7}));
}

TEST(Cat, FailureTexts) {
  const Var a = constant({2, 3}, iota(6));
  EXPECT_EQ(failure_text([] { ag::cat(std::vector<Var>{}, 0); }), "cat: inputs must be non-empty");
  EXPECT_EQ(failure_text([&] { ag::cat(std::vector<Var>{a, constant({2, 4}, iota(8))}, 2); }),
            "cat: dim 2 out of range for 2D tensor");
  EXPECT_EQ(failure_text([&] { ag::cat(std::vector<Var>{a, constant({2, 4}, iota(8))}, 0); }),
            eqf("cat: shape mismatch at dimension 1", "4", "3"));
  EXPECT_EQ(failure_text([&] { ag::cat(std::vector<Var>{a, constant({6}, iota(6))}, 0); }),
            eqf("cat: all tensors must have the same rank", "1", "2"));
}

TEST(Split, PiecesAndTheirWindows) {
  const Var x = leaf({7, 2}, iota(14));
  const std::vector<Var> pieces = ag::split(x, 3, 0);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(shape_of(pieces[2].data), (Shape{1, 2}));
  EXPECT_EQ(values(pieces[1].data), iota(6, 6));
  backward_ones(pieces[2]);
  Values want(14, 0.0);
  want[12] = want[13] = 1.0;
  EXPECT_EQ(grad_values(x), want);
  EXPECT_TRUE(ag::split(constant({0, 2}, {}), 3, 0).empty());
  EXPECT_EQ(failure_text([&] { ag::split(x, 0, 0); }), "split: chunk_size must be > 0");
  EXPECT_EQ(failure_text([&] { ag::split(x, 2, 2); }), "split: dim 2 out of range for 2D tensor");
}

TEST(Stack, NewAxisShapesGradientAndFailures) {
  const Var a = leaf({2}, {1, 2});
  const Var b = constant({2}, {3, 4});
  const Var c = leaf({2}, {5, 6});
  const Var y = ag::stack(std::vector<Var>{a, b, c}, 1);
  EXPECT_EQ(shape_of(y.data), (Shape{2, 3}));
  EXPECT_EQ(values(y.data), (Values{1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(y.grad_fn->name(), "stack");
  EXPECT_EQ(y.grad_fn->inputs().size(), 3u);
  backward(y, tensor({2, 3}, iota(6)));
  EXPECT_EQ(grad_values(a), (Values{0, 3}));
  EXPECT_EQ(grad_values(c), (Values{2, 5}));

  const Var m = constant({2, 3}, iota(6));
  EXPECT_EQ(shape_of(ag::stack(std::vector<Var>{m, m}, 2).data), (Shape{2, 3, 2}));
  EXPECT_EQ(shape_of(ag::stack(std::vector<Var>{m}, 0).data), (Shape{1, 2, 3}));
  EXPECT_EQ(failure_text([] { ag::stack(std::vector<Var>{}, 0); }), "stack: inputs must be non-empty");
  EXPECT_EQ(failure_text([&] { ag::stack(std::vector<Var>{m, m}, 3); }),
            "stack: dim 3 out of range for insertion into 2D tensor");
  EXPECT_EQ(failure_text([&] { ag::stack(std::vector<Var>{m, constant({3, 2}, iota(6))}, 0); }),
            eqf("stack: all tensors must have identical shape", "[3, 2]", "[2, 3]"));
  // Scalars stack into a vector whose gradient goes back to each rank-0 input.
  const Var s0 = Var::leaf(TensorData::from_vec_shapevec(orlix::ShapeVec{}, std::vector<double>{7.0}), true);
  const Var v = ag::stack(std::vector<Var>{s0, s0}, 0);
  backward_ones(v);
  EXPECT_EQ(grad_values(s0), (Values{2}));
}

// ---- tile, pad, roll, triangles, diagonals ---------------------------------------------------------------------

TEST(Tile, ShapesValuesAndGradients) {
  const Var v = leaf({2}, {1, 2});
  const Var y = ag::tile(v, U{3});
  EXPECT_EQ(values(y.data), (Values{1, 2, 1, 2, 1, 2}));
  backward_ones(y);
  EXPECT_EQ(grad_values(v), (Values{3, 3}));

  const Var m = leaf({2, 3}, iota(6));
  EXPECT_EQ(shape_of(ag::tile(m, U{2}).data), (Shape{2, 6}));
  const Var up = ag::tile(m, U{2, 1, 1});
  EXPECT_EQ(shape_of(up.data), (Shape{2, 2, 3}));
  backward_ones(up);
  EXPECT_EQ(grad_values(m), Values(6, 2.0));

  const Var none = ag::tile(m, U{0});
  EXPECT_EQ(none.data.numel(), 0u);
  backward_ones(none);
  EXPECT_EQ(grad_values(m), Values(6, 2.0)) << "zero copies add zeros";
  // The logical order of a transposed input is repeated, not its storage order.
  EXPECT_EQ(values(ag::tile(ag::permute(constant({2, 2}, {1, 2, 3, 4}), U{1, 0}), U{1, 2}).data),
            (Values{1, 3, 1, 3, 2, 4, 2, 4}));
  EXPECT_EQ(failure_text([&] { ag::tile(m, U{}); }), "tile: reps must be non-empty");
}

TEST(Pad, ZeroPadsShareAndTheGradientIsTheInnerWindow) {
  const Var x = leaf({2}, {1, 2});
  const std::vector<ag::PadPair> none{{0, 0}};
  const Var same = ag::pad(x, none, 5.0);
  EXPECT_EQ(base_of(same.data), base_of(x.data));
  EXPECT_EQ(same.grad_fn->name(), "pad");
  const std::vector<ag::PadPair> p{{1, 2}};
  const Var y = ag::pad(x, p, -1.0);
  EXPECT_EQ(values(y.data), (Values{-1, 1, 2, -1, -1}));
  backward(y, tensor({5}, iota(5)));
  EXPECT_EQ(grad_values(x), (Values{1, 2}));
  EXPECT_EQ(failure_text([&] { ag::pad(x, std::vector<ag::PadPair>{{0, 0}, {1, 1}}, 0.0); }),
            eqf("pad: pads.len() must equal tensor ndim", "2", "1"));
}

TEST(Roll, ShiftsAddUpAndTheGradientRollsBack) {
  const Var x = leaf({5}, iota(5));
  const Var y = ag::roll(x, std::vector<std::int64_t>{1, 2}, U{0, 0});
  EXPECT_EQ(values(y.data), (Values{2, 3, 4, 0, 1}));
  backward(y, tensor({5}, iota(5, 10)));
  EXPECT_EQ(grad_values(x), (Values{13, 14, 10, 11, 12}));
  const Var big = leaf({3}, iota(3));
  backward(ag::roll(big, std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()}, U{0}),
           tensor({3}, {1, 2, 3}));
  // -2^63 mod 3 is 1: the value moves one place and the gradient comes back from one place on.
  EXPECT_EQ(grad_values(big), (Values{2, 3, 1}));
}

TEST(Triangles, KeepTheirElementsAndMaskTheGradient) {
  const Var x = leaf({3, 3}, Values(9, 1.0));
  const Var lower = ag::tril(x, 0);
  EXPECT_EQ(values(lower.data), (Values{1, 0, 0, 1, 1, 0, 1, 1, 1}));
  backward_ones(lower);
  EXPECT_EQ(grad_values(x), (Values{1, 0, 0, 1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(values(ag::triu(constant({3, 3}, Values(9, 1.0)), 1).data), (Values{0, 1, 1, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(values(ag::tril(constant({2, 2}, Values(4, 1.0)), std::numeric_limits<std::int64_t>::max()).data),
            Values(4, 1.0));
  EXPECT_EQ(values(ag::triu(constant({2, 2}, Values(4, 1.0)), std::numeric_limits<std::int64_t>::max()).data),
            Values(4, 0.0));
}

TEST(Diagonals, WorkedExamples) {
  const Var v = leaf({2}, {1, 2});
  const Var d = ag::diag(v, 1);
  EXPECT_EQ(values(d.data), (Values{0, 1, 0, 0, 0, 2, 0, 0, 0}));
  backward_ones(d);
  EXPECT_EQ(grad_values(v), (Values{1, 1}));
  const TensorData low = ag::diag(constant({2}, {1, 2}), -2).data;
  EXPECT_EQ(shape_of(low), (Shape{4, 4}));
  EXPECT_EQ(values(low)[8], 1.0);
  EXPECT_EQ(values(low)[13], 2.0);

  const Var m = leaf({2, 3}, iota(6));
  const Var upper = ag::diagonal(m, 1);
  EXPECT_EQ(values(upper.data), (Values{1, 5}));
  backward(upper, tensor({2}, {7, 8}));
  EXPECT_EQ(grad_values(m), (Values{0, 7, 0, 0, 0, 8}));
  const Var tall = leaf({3, 2}, iota(6));
  backward(ag::diagonal(tall, 0), tensor({2}, {7, 8}));
  EXPECT_EQ(grad_values(tall), (Values{7, 0, 0, 8, 0, 0}));
  const Var sq = leaf({2, 2}, iota(4));
  const Var empty = ag::diagonal(sq, 5);
  EXPECT_EQ(empty.data.numel(), 0u);
  backward_ones(empty);
  EXPECT_EQ(grad_values(sq), Values(4, 0.0));
}

// ---- selection and scatter nodes --------------------------------------------------------------------------------

TEST(IndexNodes, WorkedExamples) {
  const Var x = leaf({4, 2}, iota(8));
  const Var sel = ag::index_select(x, 0, tensor({3}, {3, 3, 0}));
  backward(sel, tensor({3, 2}, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(grad_values(x), (Values{5, 6, 0, 0, 0, 0, 4, 6}));
  const Var frac = leaf({3}, iota(3));
  backward_ones(ag::index_select(frac, 0, tensor({1}, {2.9})));
  EXPECT_EQ(grad_values(frac), (Values{0, 0, 1}));

  const Var in = leaf({1, 2}, {1, 2});
  backward(ag::gather(in, 1, tensor({1, 2}, {0, 0})), tensor({1, 2}, {3, 4}));
  EXPECT_EQ(grad_values(in), (Values{7, 0}));

  // scatter_add: the input's gradient is the output's; a src element receives the gradient where it landed.
  const Var base = leaf({3}, {0, 0, 0});
  const Var src = leaf({3}, {1, 2, 3});
  const Var sc = ag::scatter_add(base, 0, tensor({3}, {0, 0, 2}), src);
  EXPECT_EQ(values(sc.data), (Values{3, 0, 3}));
  backward(sc, tensor({3}, {10, 20, 30}));
  EXPECT_EQ(grad_values(base), (Values{10, 20, 30}));
  EXPECT_EQ(grad_values(src), (Values{10, 10, 30}));

  // index_put: overwritten rows receive nothing; both values rows receive the gradient row they name.
  const Var rows = leaf({3, 2}, iota(6));
  const Var vals = leaf({2, 2}, {9, 9, 8, 8});
  const Var put = ag::index_put(rows, tensor({2}, {1, 1}), vals, false);
  EXPECT_EQ(values(put.data), (Values{0, 1, 8, 8, 4, 5}));
  backward(put, tensor({3, 2}, iota(6, 1)));
  EXPECT_EQ(grad_values(rows), (Values{1, 2, 0, 0, 5, 6}));
  EXPECT_EQ(grad_values(vals), (Values{3, 4, 3, 4}));
  const Var acc_in = leaf({3}, {0, 0, 0});
  const Var acc_vals = constant({2}, {5, 7});
  const Var acc = ag::index_put(acc_in, tensor({2}, {1, 1}), acc_vals, true);
  EXPECT_EQ(values(acc.data), (Values{0, 12, 0}));
  backward_ones(acc);
  EXPECT_EQ(grad_values(acc_in), Values(3, 1.0));
}

TEST(IndexNodes, OnlyTheSecondSlotWhenTheFirstIsAbsent) {
  const Var in = constant({3}, {0, 0, 0});
  const Var src = leaf({3}, {1, 2, 3});
  const Var y = ag::scatter_add(in, 0, tensor({3}, {2, 1, 0}), src);
  ASSERT_TRUE(y.requires_grad());
  backward(y, tensor({3}, {1, 2, 3}));
  EXPECT_EQ(grad_values(src), (Values{3, 2, 1}));
  const Var vals = leaf({1, 2}, {4, 5});
  const Var p = ag::index_put(constant({3, 2}, iota(6)), tensor({1}, {0}), vals, false);
  backward(p, tensor({3, 2}, iota(6, 1)));
  EXPECT_EQ(grad_values(vals), (Values{1, 2}));
}

// ---- maximum and minimum -------------------------------------------------------------------------------------

TEST(Extremes, SelectTheOperandElementAsItIs) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double a, b, max, min;
  };
  const std::vector<Row> rows = {
      {-1e20, 1.0, 1.0, -1e20}, {-inf, 0.0, 0.0, -inf}, {0.7, 0.1, 0.7, 0.1},  {inf, 0.0, inf, 0.0},
      {1.0, nan, 1.0, 1.0},     {-inf, -inf, -inf, -inf}, {-0.0, 0.0, -0.0, -0.0},
  };
  for (const Row& r : rows) {
    const Var a = constant({1}, {r.a});
    const Var b = constant({1}, {r.b});
    EXPECT_EQ(values(ag::maximum(a, b).data)[0], r.max) << r.a << " " << r.b;
    EXPECT_EQ(values(ag::minimum(a, b).data)[0], r.min) << r.a << " " << r.b;
  }
  EXPECT_TRUE(std::isnan(values(ag::maximum(constant({1}, {nan}), constant({1}, {1.0})).data)[0]));
  EXPECT_TRUE(std::isnan(values(ag::minimum(constant({1}, {nan}), constant({1}, {1.0})).data)[0]));
  EXPECT_TRUE(std::signbit(values(ag::maximum(constant({1}, {-0.0}), constant({1}, {0.0})).data)[0]));
}

TEST(Extremes, TiesAndNaNsRouteTheGradientToTheFirstOperand) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Var a = leaf({4}, {1, 5, 2, nan});
  const Var b = leaf({4}, {3, 5, nan, 1});
  const Var y = ag::maximum(a, b);
  EXPECT_EQ(y.grad_fn->name(), "maximum");
  backward_ones(y);
  EXPECT_EQ(grad_values(a), (Values{0, 1, 1, 1}));
  EXPECT_EQ(grad_values(b), (Values{1, 0, 0, 0}));
  const Var t = leaf({3}, {1, 2, 3});
  backward_ones(ag::minimum(t, t));
  EXPECT_EQ(grad_values(t), Values(3, 1.0));
  // A broadcast operand gets its gradient summed over the stretched axis.
  const Var row = leaf({3}, {0, 10, 0});
  backward_ones(ag::maximum(constant({2, 3}, iota(6)), row));
  EXPECT_EQ(grad_values(row), (Values{0, 2, 0}));
  EXPECT_EQ(failure_text([] { ag::maximum(constant({2}, {1, 2}), constant({3}, {1, 2, 3})); }),
            "Incompatible shapes for broadcasting");
}

// ---- squeeze to rank 0 ---------------------------------------------------------------------------------------

TEST(Squeeze, AllOnesToRankZeroAndBack) {
  const Var x = leaf({1, 1}, {4});
  const Var y = ag::squeeze(x, std::nullopt);
  EXPECT_EQ(y.data.rank(), 0u);
  backward_ones(y);
  EXPECT_EQ(grad_values(x), (Values{1}));
  EXPECT_EQ(shape_of(x.grad->snapshot()), (Shape{1, 1}));
}

TEST(Squeeze, ARankZeroLeafReceivesGradients) {
  // A value without axes that requires gradients takes part in broadcasting and selection like any other.
  const Var s = Var::leaf(TensorData::from_vec_shapevec(orlix::ShapeVec{}, std::vector<double>{2.0}), true);
  backward_ones(ag::add(s, constant({3}, {1, 2, 3})));
  EXPECT_EQ(grad_values(s), (Values{3}));
  backward_ones(ag::maximum(constant({2}, {5, 0}), s));
  EXPECT_EQ(grad_values(s), (Values{4}));
}

// ---- einsum -------------------------------------------------------------------------------------------------

TEST(Einsum, TablePatternsAreDifferentiable) {
  const std::vector<Case> cases = {
      {"ij,jk->ik", {{{2, 3}, -2, 2}, {{3, 4}, -2, 2}}, [](const std::vector<Var>& v) { return es("ij,jk->ik", v); }},
      {"ij,j->i", {{{2, 3}, -2, 2}, {{3}, -2, 2}}, [](const std::vector<Var>& v) { return es("ij,j->i", v); }},
      {"bij,bjk->bik", {{{2, 2, 3}, -2, 2}, {{2, 3, 2}, -2, 2}},
       [](const std::vector<Var>& v) { return es("bij,bjk->bik", v); }},
      {"bij,bjk->bik, a's one batch entry broadcast", {{{1, 2, 3}, -2, 2}, {{3, 3, 2}, -2, 2}},
       [](const std::vector<Var>& v) { return es("bij,bjk->bik", v); }},
      {"bij,bjk->bik, b's one batch entry broadcast", {{{3, 2, 3}, -2, 2}, {{1, 3, 2}, -2, 2}},
       [](const std::vector<Var>& v) { return es("bij,bjk->bik", v); }},
      {"i,i", {{{4}, -2, 2}, {{4}, -2, 2}}, [](const std::vector<Var>& v) { return es("i,i", v); }},
      {"i,j->ij", {{{2}, -2, 2}, {{3}, -2, 2}}, [](const std::vector<Var>& v) { return es("i,j->ij", v); }},
      {"ij->ji", {{{2, 3}, -2, 2}}, [](const std::vector<Var>& v) { return es("ij->ji", v); }},
      {"abc->acb", {{{2, 3, 2}, -2, 2}}, [](const std::vector<Var>& v) { return es("abc->acb", v); }},
      {"ij,jk,kl->il", {{{2, 3}, -2, 2}, {{3, 2}, -2, 2}, {{2, 2}, -2, 2}},
       [](const std::vector<Var>& v) { return ag::einsum3(" ij,jk,kl->il ", v); }},
      {"bij,bjk,bkl->bil", {{{2, 2, 3}, -2, 2}, {{2, 3, 2}, -2, 2}, {{2, 2, 2}, -2, 2}},
       [](const std::vector<Var>& v) { return ag::einsum3("bij,bjk,bkl->bil", v); }},
  };
  for (const Case& c : cases)
    for (bool dense : {true, false}) check(c, dense);
}

TEST(Einsum, ParsingTrimsAndSelectsPatterns) {
  const Var a = constant({2, 3}, iota(6));
  const Var b = constant({3, 2}, iota(6, 1));
  const Values product = values(ag::matmul(a, b).data);
  EXPECT_EQ(values(es("  ij,jk->ik  ", {a, b}).data), product);
  EXPECT_EQ(values(es("ij , jk -> ik", {a, b}).data), product);
  EXPECT_EQ(failure_text([&] { es("i j,jk->ik", {a, b}); }), "einsum: unsupported pattern 'i j,jk->ik'");
  const Var v = constant({3}, {1, 2, 3});
  EXPECT_EQ(values(es("i,i", {v, v}).data), (Values{14}));
  const Var sq = leaf({2, 3}, iota(6));
  const Var trace = es("ii->", {sq});
  EXPECT_EQ(values(trace.data), (Values{4}));
  EXPECT_FALSE(trace.requires_grad()) << "the trace goes to the backend";
  EXPECT_EQ(values(es("ii", {sq}).data), (Values{4}));
  const Var cube = constant({2, 3, 4}, iota(24));
  EXPECT_EQ(shape_of(es("ab->ba", {cube}).data), (Shape{2, 4, 3}));
  EXPECT_EQ(failure_text([&] { es("ij->ji", {cube}); }), eqf("einsum ij->ji: requires 2-D input", "3", "2"));
  EXPECT_EQ(failure_text([&] { es("i->i", {v}); }), "einsum: unsupported single-operand pattern 'i->i'");
  const Var kj = leaf({2, 3}, iota(6));
  EXPECT_FALSE(es("ij,kj->ik", {a, kj}).requires_grad());
  EXPECT_EQ(values(es("ij,kj->ik", {a, kj}).data), (Values{5, 14, 14, 50}));
}

TEST(Einsum, FailureTexts) {
  const Var m = constant({2, 3}, iota(6));
  const Var v = constant({3}, iota(3));
  EXPECT_EQ(failure_text([&] { es("ij,jk->ik", {m}); }),
            eqf("einsum: subscript has 2 operand(s) but 1 Var(s) provided", "2", "1"));
  EXPECT_EQ(failure_text([&] { es("ij,jk->ik", {m, v}); }), eqf("einsum ij,jk->ik: b must be 2-D", "1", "2"));
  EXPECT_EQ(failure_text([&] { es("ij,j->i", {v, v}); }), eqf("einsum ij,j->i: a must be 2-D", "1", "2"));
  EXPECT_EQ(failure_text([&] { es("bij,bjk->bik", {m, m}); }), eqf("einsum bij,bjk->bik: a must be 3-D", "2", "3"));
  EXPECT_EQ(failure_text([&] { es("bij,bjk->bik", {constant({0, 2, 2}, {}), constant({0, 2, 2}, {})}); }),
            "cat: inputs must be non-empty");
  EXPECT_EQ(failure_text([&] { es("i,j,k->ijk", {v, v, v}); }), "assertion `left == right` failed\n  left: 3\n right: 2");
  EXPECT_EQ(failure_text([&] { ag::einsum3("ij,jk,kl->ik", std::vector<Var>{m, m, m}); }),
            "einsum3: unsupported 3-operand pattern 'ij,jk,kl->ik'");
  EXPECT_EQ(failure_text([&] { ag::einsum3("ij, jk, kl->il", std::vector<Var>{m, m, m}); }),
            "einsum3: unsupported 3-operand pattern 'ij, jk, kl->il'");
  EXPECT_EQ(failure_text([&] { ag::einsum3("ij,jk,kl->il", std::vector<Var>{m, m}); }),
            eqf("einsum: subscript has 3 operand(s) but 2 Var(s) provided", "3", "2"));
}


TEST(Einsum, TheBatchedProductWithoutRecordingEqualsThePerEntryProducts) {
  // Without recording, "bij,bjk->bik" takes the batched product; its entries must be the per-entry products.
  for (const auto& [b, i, j, k] : std::vector<std::array<std::uint64_t, 4>>{
           {3, 2, 3, 4}, {2, 17, 33, 9}, {4, 64, 64, 64}, {1, 130, 7, 129}, {5, 1, 1, 1}}) {
    const Var x = constant({b, i, j}, sample(b * i * j, -1, 1, i));
    const Var y = constant({b, j, k}, sample(b * j * k, -1, 1, k));
    const Values got = values(es("bij,bjk->bik", {x, y}).data);
    Values want;
    for (std::uint64_t e = 0; e < b; ++e) {
      const Var xe = ag::squeeze(ag::slice(x, std::vector<orlix::AxisRange>{{e, e + 1}, {0, i}, {0, j}}), 0);
      const Var ye = ag::squeeze(ag::slice(y, std::vector<orlix::AxisRange>{{e, e + 1}, {0, j}, {0, k}}), 0);
      const Values p = values(ag::matmul(xe, ye).data);
      want.insert(want.end(), p.begin(), p.end());
    }
    EXPECT_EQ(got, want) << b << " " << i << " " << j << " " << k;
  }
}

TEST(Einsum, TheBatchedProductChecksTheExtentsItTiesBeforeReading) {
  // Summed extents that differ, and batch extents that differ with neither of them 1, are refused with the matrix
  // product's messages, whether the call records or not.
  struct Refusal {
    Shape x, y;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {{2, 3, 2}, {3, 2, 4}, "matmul: batch dimensions not broadcastable: 2 vs 3"},
      {{3, 3, 2}, {2, 2, 4}, "matmul: batch dimensions not broadcastable: 3 vs 2"},
      {{0, 3, 2}, {2, 2, 4}, "matmul: batch dimensions not broadcastable: 0 vs 2"},
      {{2, 3, 2}, {2, 3, 4}, eqf("matmul: inner dimension mismatch: 2 vs 3", "2", "3")},
      {{1, 3, 2}, {2, 1, 4}, eqf("matmul: inner dimension mismatch: 2 vs 1", "2", "1")},
  };
  for (const Refusal& r : refusals)
    for (bool record : {false, true}) {
      SCOPED_TRACE(orlix::format_list(r.x) + " " + orlix::format_list(r.y) + (record ? " recording" : ""));
      const Values xv = sample(count(r.x), -1, 1, 3), yv = sample(count(r.y), -1, 1, 4);
      const Var x = record ? leaf(r.x, xv) : constant(r.x, xv);
      const Var y = record ? leaf(r.y, yv) : constant(r.y, yv);
      EXPECT_EQ(failure_text([&] { es("bij,bjk->bik", {x, y}); }), r.text);
    }
  // A batch extent of 1 gives its one entry to every product: the per-entry products, recording or not.
  for (const auto& [bx, by] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {3, 1}, {1, 1}}) {
    SCOPED_TRACE(std::to_string(bx) + " against " + std::to_string(by));
    const Values xv = sample(bx * 2 * 3, -1, 1, 5), yv = sample(by * 3 * 4, -1, 1, 6);
    const Var x = constant({bx, 2, 3}, xv), y = constant({by, 3, 4}, yv);
    const std::uint64_t batches = std::max(bx, by);
    Values want;
    for (std::uint64_t e = 0; e < batches; ++e) {
      const std::uint64_t ex = bx == 1 ? 0 : e, ey = by == 1 ? 0 : e;
      const Var xe = ag::squeeze(ag::slice(x, std::vector<orlix::AxisRange>{{ex, ex + 1}, {0, 2}, {0, 3}}), 0);
      const Var ye = ag::squeeze(ag::slice(y, std::vector<orlix::AxisRange>{{ey, ey + 1}, {0, 3}, {0, 4}}), 0);
      const Values p = values(ag::matmul(xe, ye).data);
      want.insert(want.end(), p.begin(), p.end());
    }
    const Var quiet = es("bij,bjk->bik", {x, y});
    EXPECT_EQ(shape_of(quiet.data), (Shape{batches, 2, 4}));
    EXPECT_EQ(values(quiet.data), want);
    const Var recorded = es("bij,bjk->bik", {leaf({bx, 2, 3}, xv), leaf({by, 3, 4}, yv)});
    EXPECT_EQ(shape_of(recorded.data), (Shape{batches, 2, 4}));
    EXPECT_EQ(values(recorded.data), want);
  }
}

}  // namespace
