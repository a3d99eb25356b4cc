// Gradient cells made from a shape hold no buffer until a gradient arrives; every result must be the one a cell
// holding a zero buffer from the start gives, to the bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "autograd/backward.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "failure_capture.hpp"
#include "runtime/palvar/global.hpp"
#include "sanitized_build.hpp"
#include "strided/kernels/elementwise/detail/cache.hpp"
#include "test_nodes.hpp"

namespace {

using namespace testing_nodes;
using orlix::ShapeVec;
using orlix_test::bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kSignallingNaN = std::bit_cast<double>(std::uint64_t{0x7ff0'0000'0000'0042});

// Every element of a value, ranks 0 to 6.
std::vector<double> elements(const TensorData& t) {
  if (t.rank() == 0) return {t.storage_elements()[t.offset()]};
  return values(t);
}

TensorData dense(ShapeVec shape, const std::vector<double>& v) {
  return TensorData::from_vec_shapevec(std::move(shape), std::span<const double>(v));
}

// Signed zeros, a NaN with a payload, infinities and ordinary values, repeated to `n` elements.
std::vector<double> specials(std::size_t n) {
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'1234});
  const double pattern[] = {-0.0, 0.0, payload_nan, -kInf, kInf, -1.5, 2.25, kNaN};
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = pattern[i % 8] * (i < 8 ? 1.0 : 1.0 + static_cast<double>(i % 5));
  return v;
}

struct FirstContribution {
  std::string name;
  ShapeVec cell_shape;
  std::function<TensorData()> make;  // a fresh contribution on each call
};

std::vector<FirstContribution> first_contributions() {
  return {
      {"dense", {2, 4}, [] { return dense({2, 4}, specials(8)); }},
      {"dense without negative zeros", {2, 3}, [] { return dense({2, 3}, {0.0, kNaN, -kInf, 1.0, -2.0, 5e-324}); }},
      {"signalling NaN", {3}, [] { return dense({3}, {1.0, kSignallingNaN, 2.0}); }},
      {"negative zero late in a long run", {100'000}, [] {
         std::vector<double> v(100'000, 1.5);
         v.back() = -0.0;
         return dense({100'000}, v);
       }},
      {"dense beyond the inline pass", {300, 300}, [] { return dense({300, 300}, specials(90'000)); }},
      {"broadcast row", {3, 4}, [] { return dense({1, 4}, specials(4)); }},
      {"broadcast leading axes", {2, 3, 4}, [] { return dense({4}, specials(4)); }},
      {"transposed view", {4, 2}, [] {
         TensorData rows = dense({2, 4}, specials(8));
         return TensorData(orlix::Layout(ShapeVec{4, 2}, ShapeVec{1, 4}, 0), rows.storage);
       }},
      {"permuted view beyond the inline pass", {200, 300}, [] {
         TensorData rows = dense({300, 200}, specials(60'000));
         return TensorData(orlix::Layout(ShapeVec{200, 300}, ShapeVec{1, 200}, 0), rows.storage);
       }},
      {"view at an offset", {2, 3}, [] {
         TensorData big = dense({3, 3}, specials(9));
         return TensorData(orlix::Layout(ShapeVec{2, 3}, ShapeVec{3, 1}, 3), big.storage);
       }},
      {"one element repeated", {300, 300}, [] {
         return TensorData(orlix::Layout(ShapeVec{300, 300}, ShapeVec{0, 0}, 1), dense({2}, {-0.0, 2.5}).storage);
       }},
      {"a row repeated over the leading axis", {16, 4}, [] {
         return TensorData(orlix::Layout(ShapeVec{16, 4}, ShapeVec{0, 1}, 0), dense({4}, {1.5, 0.0, -kInf, 5e-324}).storage);
       }},
      {"one element repeated, negative zero", {40, 40}, [] {
         return TensorData(orlix::Layout(ShapeVec{40, 40}, ShapeVec{0, 0}, 0), dense({1}, {-0.0}).storage);
       }},
      {"one element repeated, NaN", {40, 40}, [] {
         return TensorData(orlix::Layout(ShapeVec{40, 40}, ShapeVec{0, 0}, 0), dense({1}, {kNaN}).storage);
       }},
      {"without axes", {}, [] { return TensorData(orlix::Layout(ShapeVec{}, ShapeVec{}, 0), dense({1}, {-0.0}).storage); }},
      {"empty", {0, 3}, [] { return TensorData::zeros({0, 3}); }},
  };
}

// A cell of the old kind: a zero buffer from the start.
Arc<GradCell> held_zeros(const ShapeVec& shape) { return Arc<GradCell>::make(TensorData::zeros(shape)); }

TEST(LazyGradCell, FirstContributionGivesTheBitsOfAnAddIntoZeros) {
  for (const FirstContribution& c : first_contributions()) {
    SCOPED_TRACE(c.name);
    // accumulate (kept and given up), subtract, and a second contribution on top of the first.
    const std::function<void(GradCell&, TensorData)> steps[] = {
        [](GradCell& g, TensorData t) { g.accumulate(t); },
        [](GradCell& g, TensorData t) { g.accumulate(std::move(t)); },
        [](GradCell& g, TensorData t) { g.subtract(t); },
        [](GradCell& g, TensorData t) {
          g.accumulate(std::move(t));
          g.subtract(TensorData::full(std::vector<std::uint64_t>{1}, 0.5));
        },
        // A second contribution of the cell's own shape, with negative zeros and NaNs.
        [](GradCell& g, TensorData t) {
          const ShapeVec shape = t.shape();
          g.accumulate(t);
          if (shape.size() == 0) return;
          std::uint64_t n = 1;
          for (std::uint64_t e : shape) n *= e;
          g.accumulate(dense(shape, specials(n)));
        },
    };
    for (const auto& step : steps) {
      // The element-wise subtraction takes ranks 1 to 6.
      if (c.cell_shape.size() == 0 && &step >= &steps[2]) continue;
      Arc<GradCell> lazy = orlix::new_grad_cell(c.cell_shape);
      Arc<GradCell> held = held_zeros(c.cell_shape);
      EXPECT_FALSE(lazy->holds_buffer());
      step(*held, c.make());
      step(*lazy, c.make());
      EXPECT_TRUE(lazy->holds_buffer());
      const TensorData got = lazy->snapshot();
      EXPECT_EQ(got.shape(), c.cell_shape);
      EXPECT_EQ(bits(elements(got)), bits(elements(held->snapshot())));
    }
  }
}

// A first contribution repeating a few elements, none of them a NaN or changed by adding 0.0, is kept as it is:
// the reverse pass reads the repeating view (and vouches for none of its buffer), every other reader and writer
// gets the values written out densely, and the elements the view repeats are never written.
TEST(LazyGradCell, ARepeatedFirstContributionIsHandedOnAsItIs) {
  const auto repeated = [](double v) {
    return TensorData(orlix::Layout(ShapeVec{64, 32}, ShapeVec{0, 0}, 0), dense({1}, {v}).storage);
  };
  const auto is_dense = [](const TensorData& t) { return t.layout.is_dense_row_major(); };
  for (int reader = 0; reader < 3; ++reader) {
    SCOPED_TRACE("reader " + std::to_string(reader));
    Arc<GradCell> cell = orlix::new_grad_cell({64, 32});
    const TensorData c = repeated(2.5);
    cell->accumulate(c);
    bool unchanged = true;
    TensorData seen = cell->snapshot(unchanged);
    EXPECT_FALSE(is_dense(seen));
    EXPECT_FALSE(unchanged);
    EXPECT_TRUE(seen.storage.shares_buffer_with(c.storage));
    if (reader == 0) {
      seen = cell->snapshot();
    } else if (reader == 1) {
      cell->with_value([&](TensorData& v) {
        EXPECT_TRUE(is_dense(v));
        v.storage.make_mut()[0] = 7.0;
      });
      seen = cell->snapshot();
      EXPECT_EQ(values(seen)[0], 7.0);
    } else {
      EXPECT_TRUE(cell->with_held_value([&](TensorData& v) { return is_dense(v); }));
      seen = cell->snapshot();
    }
    EXPECT_TRUE(is_dense(seen));
    EXPECT_EQ(values(seen)[1], 2.5);
    EXPECT_EQ(values(seen).size(), 64u * 32u);
    EXPECT_EQ(elements(c)[0], 2.5);  // the repeated element itself is untouched
    EXPECT_TRUE(is_dense(cell->snapshot(unchanged)));
  }
  // Not kept repeating: a NaN, a negative zero, too few repeats, a subtraction; each is written out at once.
  const TensorData refused[] = {
      repeated(kNaN), repeated(-0.0),
      TensorData(orlix::Layout(ShapeVec{64, 32}, ShapeVec{1, 0}, 0), dense({64}, specials(64)).storage),
  };
  for (const TensorData& c : refused) {
    Arc<GradCell> cell = orlix::new_grad_cell({64, 32});
    cell->accumulate(c);
    bool unchanged = true;
    EXPECT_TRUE(is_dense(cell->snapshot(unchanged)));
  }
  Arc<GradCell> cell = orlix::new_grad_cell({64, 32});
  cell->subtract(repeated(2.5));
  bool unchanged = true;
  EXPECT_TRUE(is_dense(cell->snapshot(unchanged)));
  EXPECT_EQ(values(cell->snapshot())[5], -2.5);
}

// Notes the gradient it is handed and passes nothing on; it takes a repeating gradient as it is or not.
class NotingNode final : public orlix::NodeBase {
 public:
  NotingNode(orlix::VarList inputs, Arc<GradCell> cell, bool takes_repeating, TensorData* seen)
      : NodeBase(std::move(inputs), std::move(cell)), takes_repeating_(takes_repeating), seen_(seen) {}
  std::string_view name() const noexcept override { return "noting"; }
  bool takes_repeating_grad() const noexcept override { return takes_repeating_; }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>>) override { *seen_ = grad; }

 private:
  bool takes_repeating_;
  TensorData* seen_;
};

// The reverse pass hands a sum's gradient spread over a node's output on as the repeating view only to nodes
// that take one; every other node gets the same values written out densely.
TEST(LazyGradCell, OnlyNodesThatTakeARepeatingGradientAreHandedOne) {
  for (bool takes : {false, true}) {
    SCOPED_TRACE(takes ? "takes a repeating gradient" : "wants a dense gradient");
    Var x = Var::leaf(TensorData::ones({30, 20}), true);
    TensorData seen;
    Arc<GradCell> cell = orlix::new_grad_cell({30, 20});
    orlix::VarList kept{x};
    Var y(x.data, cell, Arc<NotingNode>::make(std::move(kept), cell, takes, &seen));
    Var s = orlix_autograd::sum(y);
    orlix::backward_with_seed(s, dense({1}, {2.5}));
    EXPECT_EQ(seen.layout.is_dense_row_major(), !takes);
    EXPECT_EQ(values(seen), std::vector<double>(600, 2.5));
  }
}

TEST(LazyGradCell, RefusedContributionsFailAsOnAZeroBuffer) {
  const std::pair<ShapeVec, ShapeVec> cases[] = {{{3}, {2, 3}}, {{2, 3}, {3, 2}}, {{}, {1}}};
  for (const auto& [cell, given] : cases) {
    const TensorData c = TensorData::ones(given);
    Arc<GradCell> lazy = orlix::new_grad_cell(cell);
    Arc<GradCell> held = held_zeros(cell);
    const std::string want = failure_text([&] { held->accumulate(c); });
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(failure_text([&] { lazy->accumulate(c); }), want);
    EXPECT_EQ(bits(elements(lazy->snapshot())), bits(elements(held->snapshot())));
  }
}

TEST(LazyGradCell, ReadsSeeZerosOfTheShapeWithoutGivingTheCellABuffer) {
  for (const ShapeVec& shape : {ShapeVec{}, ShapeVec{0}, ShapeVec{2, 3}, ShapeVec{1, 2, 1, 2, 1, 2}}) {
    Arc<GradCell> cell = orlix::new_grad_cell(shape);
    const TensorData a = cell->snapshot();
    const TensorData b = cell->snapshot();
    EXPECT_EQ(a.shape(), shape);
    EXPECT_EQ(bits(elements(a)), bits(std::vector<double>(a.numel(), 0.0)));
    EXPECT_FALSE(cell->holds_buffer());
    if (a.numel() != 0) {
      EXPECT_FALSE(a.storage.shares_buffer_with(b.storage));  // each reader owns its zeros
    }
  }
  // A writer in several steps gets the zeros in the cell itself.
  Arc<GradCell> cell = orlix::new_grad_cell({3});
  cell->with_value([](TensorData& v) {
    EXPECT_EQ(values(v), (std::vector<double>{0, 0, 0}));
    v.storage.make_mut()[1] = 7.0;
  });
  EXPECT_TRUE(cell->holds_buffer());
  EXPECT_EQ(values(cell->snapshot()), (std::vector<double>{0, 7, 0}));
  // A replaced value is the value, and the next contribution adds on top of it.
  Arc<GradCell> replaced = orlix::new_grad_cell({2});
  replaced->replace(dense({2}, {-0.0, 1.0}));
  EXPECT_EQ(bits(values(replaced->snapshot())), bits({-0.0, 1.0}));
  replaced->accumulate(dense({2}, {0.0, 1.0}));
  EXPECT_EQ(bits(values(replaced->snapshot())), bits({0.0, 2.0}));
}

TEST(LazyGradCell, AContributionGivenUpIsTakenOverOnlyWhenNothingElseSharesIt) {
  // Owned alone: the cell's value is that very buffer, with -0.0 made +0.0 in it.
  TensorData alone = dense({2, 2}, {-0.0, 1.0, kNaN, -2.0});
  const double* buffer = alone.storage.as_f64().data();
  Arc<GradCell> cell = orlix::new_grad_cell({2, 2});
  cell->accumulate(std::move(alone));
  const TensorData v = cell->snapshot();
  EXPECT_EQ(v.storage.as_f64().data(), buffer);
  EXPECT_EQ(bits(values(v)), bits({0.0, 1.0, kNaN, -2.0}));

  // Shared with another holder, or owned alone but a view into a larger buffer: a buffer of the cell's own is
  // written, and the other holders keep their values.
  TensorData shared = dense({2, 2}, {-0.0, 1.0, 2.0, 3.0});
  const TensorData keeper = shared;
  TensorData part(orlix::Layout(ShapeVec{2, 2}, ShapeVec{2, 1}, 0), dense({6}, {-0.0, 1.0, 2.0, 3.0, 5.0, 6.0}).storage);
  for (TensorData* given : {&shared, &part}) {
    const double* theirs = given->storage.as_f64().data();
    Arc<GradCell> c = orlix::new_grad_cell({2, 2});
    c->accumulate(std::move(*given));
    const TensorData v = c->snapshot();
    EXPECT_NE(v.storage.as_f64().data(), theirs);
    EXPECT_EQ(v.storage.len(), 4u);
    EXPECT_EQ(bits(values(v)), bits({0.0, 1.0, 2.0, 3.0}));
  }
  EXPECT_EQ(bits(values(keeper)), bits({-0.0, 1.0, 2.0, 3.0}));
  // Shared, and adding 0.0 changes no bit: the value shares the buffer, and a later contribution copies first.
  const TensorData passed = dense({2, 2}, {0.0, kNaN, -kInf, 4.0});
  Arc<GradCell> sharing = orlix::new_grad_cell({2, 2});
  sharing->accumulate(passed);
  EXPECT_TRUE(sharing->snapshot().storage.shares_buffer_with(passed.storage));
  sharing->accumulate(dense({2, 2}, {1.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(bits(values(sharing->snapshot())), bits({1.0, kNaN, -kInf, 5.0}));
  EXPECT_EQ(bits(values(passed)), bits({0.0, kNaN, -kInf, 4.0}));
  // Shared with a signalling NaN: a buffer of the cell's own holds it quieted, as the add into zeros does.
  const TensorData signalling = dense({2}, {kSignallingNaN, 1.0});
  Arc<GradCell> quieted = orlix::new_grad_cell({2});
  quieted->accumulate(signalling);
  EXPECT_FALSE(quieted->snapshot().storage.shares_buffer_with(signalling.storage));
  Arc<GradCell> reference = held_zeros({2});
  reference->accumulate(signalling);
  EXPECT_EQ(bits(values(quieted->snapshot())), bits(values(reference->snapshot())));
  // A broadcast contribution given up is added into the cell's own buffer of its shape.
  Arc<GradCell> wide = orlix::new_grad_cell({2, 2});
  wide->accumulate(dense({2}, {-0.0, 3.0}));
  EXPECT_EQ(bits(values(wide->snapshot())), bits({0.0, 3.0, 0.0, 3.0}));
}

// Sums into a cell at sizes where they are split into row ranges over the workers: every value must be the
// in-place operator's (orlix_ops::add_inplace / sub_inplace, one pass over the whole tensor) to the bit, whatever
// the layouts, and other holders of the value's buffer keep theirs.
TEST(LazyGradCell, SplitSumsGiveTheBitsOfTheInPlaceOperator) {
  // A view of `shape` over a buffer filled with specials, reached through `perm` of a dense buffer (the view's
  // axis i is the buffer's axis perm[i]) and starting at `offset`.
  const auto view = [](const ShapeVec& shape, const std::vector<std::size_t>& perm, std::uint64_t offset,
                       std::size_t salt) {
    ShapeVec base(shape.size(), 0);
    for (std::size_t i = 0; i < shape.size(); ++i) base[perm[i]] = shape[i];
    std::uint64_t n = 1;
    for (std::uint64_t e : base) n *= e;
    std::vector<double> v = specials(n + offset + salt);
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(salt));
    ShapeVec base_strides(base.size(), 1);
    for (std::size_t i = base.size() - 1; i-- > 0;) base_strides[i] = base_strides[i + 1] * base[i + 1];
    ShapeVec strides(shape.size(), 0);
    for (std::size_t i = 0; i < shape.size(); ++i) strides[i] = base_strides[perm[i]];
    return TensorData(orlix::Layout(shape, strides, offset), dense({n + offset}, v).storage);
  };
  struct Case {
    std::string name;
    ShapeVec shape;
    std::vector<std::size_t> perm;  // of the contribution
    std::uint64_t offset;           // of the contribution
  };
  const std::vector<Case> cases = {
      {"dense", {256, 300}, {0, 1}, 0},
      {"transposed", {300, 256}, {1, 0}, 0},
      {"heads permuted", {4, 32, 8, 80}, {0, 2, 1, 3}, 0},
      {"view at an offset", {3, 200, 150}, {0, 1, 2}, 7},
      {"few long rows", {2, 70'000}, {1, 0}, 0},
      {"one row", {1, 70'000}, {0, 1}, 0},
      {"trailing axes dense, outer ones swapped", {3, 5, 4, 6}, {1, 0, 2, 3}, 2},
      {"an axis of extent 1 among dense ones", {6, 1, 40, 7}, {0, 1, 2, 3}, 1},
      {"the middle axes swapped", {2, 3, 4, 5, 6}, {0, 2, 1, 3, 4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> identity(c.shape.size());
    for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = i;
    std::vector<std::size_t> reversed(identity.rbegin(), identity.rend());
    for (const bool negate : {false, true}) {
      const auto op = [negate](GradCell& cell, const TensorData& t) {
        negate ? cell.subtract(t) : cell.accumulate(t);
      };
      const auto reference = [negate](TensorData& target, const TensorData& t) {
        negate ? orlix_ops::sub_inplace(target, t) : orlix_ops::add_inplace(target, t);
      };
      const TensorData contribution = view(c.shape, c.perm, c.offset, 3);
      // First contribution into a cell without a buffer: 0.0 op c.
      Arc<GradCell> first = orlix::new_grad_cell(c.shape);
      op(*first, contribution);
      TensorData want = TensorData::zeros(c.shape);
      reference(want, contribution);
      EXPECT_EQ(bits(values(first->snapshot())), bits(values(want)));
      // A held value, owned alone (dense, or a transposed view), or shared with another holder.
      for (const bool transposed_value : {false, true}) {
        for (const bool shared : {false, true}) {
          SCOPED_TRACE(std::string(transposed_value ? "transposed value" : "dense value") +
                       (shared ? ", shared" : ", alone"));
          const TensorData start = view(c.shape, transposed_value ? reversed : identity, 0, 5);
          const std::vector<std::uint64_t> start_bits = bits(values(start));
          // Alone: the same layout over a buffer of the cell's own.
          const std::span<const double> all = start.storage.as_f64();
          const TensorData alone(start.layout, dense({all.size()}, std::vector<double>(all.begin(), all.end())).storage);
          Arc<GradCell> cell = Arc<GradCell>::make(shared ? start : alone);
          op(*cell, contribution);
          TensorData expected = start;
          reference(expected, contribution);
          const TensorData got = cell->snapshot();
          EXPECT_EQ(got.shape(), c.shape);
          // Both operands are NaN at some positions (the payload NaN against the plain one).
          EXPECT_EQ(orlix_test::bits_up_to_nan_choice(values(got)),
                    orlix_test::bits_up_to_nan_choice(values(expected)));
          EXPECT_EQ(bits(values(start)), start_bits);
        }
      }
    }
  }
}

// Values held through layouts of stride 0 (a broadcast view given as the value) are read, not taken for zeros,
// when every extent is 1 (dense by its layout); with an extent above 1 the sum is refused as the in-place
// operator refuses it, and the value stays.
TEST(LazyGradCell, SumsIntoValuesHeldThroughStrideZeroLayouts) {
  for (const ShapeVec& shape : {ShapeVec{1, 1, 1}, ShapeVec{1, 3}, ShapeVec{300, 300}}) {
    SCOPED_TRACE("rank " + std::to_string(shape.size()) + ", last extent " + std::to_string(shape.back()));
    const std::vector<std::uint64_t> extents(shape.begin(), shape.end());
    const orlix::Layout broadcast(shape, ShapeVec(shape.size(), 0), 0);
    const TensorData c = TensorData::full(extents, 1.0);
    for (const bool negate : {false, true}) {
      Arc<GradCell> cell = Arc<GradCell>::make(TensorData(broadcast, dense({1}, {2.5}).storage));
      TensorData want(broadcast, dense({1}, {2.5}).storage);
      const std::string refused =
          failure_text([&] { negate ? orlix_ops::sub_inplace(want, c) : orlix_ops::add_inplace(want, c); });
      EXPECT_EQ(failure_text([&] { negate ? cell->subtract(c) : cell->accumulate(c); }), refused);
      EXPECT_EQ(values(cell->snapshot()), values(want));
      if (refused.empty()) {
        EXPECT_EQ(values(cell->snapshot())[0], negate ? 1.5 : 3.5);
      }
    }
  }
}

// Passes on nothing: the cells of its inputs receive no contribution from it.
class SilentNode final : public orlix::NodeBase {
 public:
  using NodeBase::NodeBase;
  std::string_view name() const noexcept override { return "silent"; }
  void backward(const TensorData&, std::span<const Arc<GradCell>>) override {}
};

TEST(LazyGradCell, ANodeWhoseCellReceivedNothingStillRunsOnZeros) {
  // x -> y (scale by infinity) -> z (passes nothing on): y's cell receives nothing, and y's backward on its zeros
  // gives x 0 * inf = NaN, as it does with a zero buffer.
  Var x = Var::leaf(TensorData::ones({2}), true);
  Var y = scale("y", kInf, {x});
  Arc<GradCell> z_cell = orlix::new_grad_cell({2});
  orlix::VarList kept{y};
  Var z(y.data, z_cell, Arc<SilentNode>::make(std::move(kept), z_cell));
  orlix::backward_with_seed(z, TensorData::ones({2}));
  EXPECT_FALSE(y.grad->holds_buffer());
  EXPECT_EQ(values(y.grad->snapshot()), (std::vector<double>{0, 0}));
  const std::vector<double> g = values(x.grad->snapshot());
  EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[1]));
}

// Passes its gradient on unchanged to every input, as a reshape does.
class PassNode final : public orlix::NodeBase {
 public:
  using NodeBase::NodeBase;
  std::string_view name() const noexcept override { return "pass"; }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override {
    for (const auto& slot : slots)
      if (slot) slot->accumulate(grad);
  }
};

Var pass(const Var& input) {
  Arc<GradCell> cell = orlix::new_grad_cell(input.data.shape());
  orlix::VarList kept{input};
  return Var(input.data, cell, Arc<PassNode>::make(std::move(kept), cell));
}

TEST(LazyGradCell, GradientsPassedOnUnchangedAreSharedOnlyWhenAddingZeroChangesNoBit) {
  // leaf <- mid <- root, each node passing its gradient on.
  struct Case {
    std::string name;
    std::vector<double> seed;
    std::optional<std::vector<double>> mid_before;  // a value put into mid's cell before the pass
    std::vector<double> leaf;
    bool leaf_shares_mid;
  };
  const std::vector<Case> cases = {
      // The seed is not formed by the cells: mid scans it and makes -0.0 +0.0; the leaf shares what mid formed.
      {"negative zero in the seed", {-0.0, 1.0}, std::nullopt, {0.0, 1.0}, true},
      {"plain seed", {0.0, 1.0}, std::nullopt, {0.0, 1.0}, true},
      // A replaced value keeps -0.0 through -0.0 + -0.0: mid's value is not formed, and the leaf gets its own.
      {"replaced value", {-0.0, 1.0}, std::vector<double>{-0.0, 2.0}, {0.0, 3.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Var leaf = Var::leaf(TensorData::ones({2}), true);
    Var mid = pass(leaf);
    Var root = pass(mid);
    if (c.mid_before) mid.grad->replace(dense({2}, *c.mid_before));
    orlix::backward_with_seed(root, dense({2}, c.seed));
    const TensorData got = leaf.grad->snapshot();
    EXPECT_EQ(bits(values(got)), bits(c.leaf));
    EXPECT_EQ(got.storage.shares_buffer_with(mid.grad->snapshot().storage), c.leaf_shares_mid);
  }
  // A value written through `with_value` is not vouched for either.
  Var leaf = Var::leaf(TensorData::ones({2}), true);
  Var mid = pass(leaf);
  Var root = pass(mid);
  mid.grad->with_value([](TensorData& v) { v.storage.make_mut()[0] = -0.0; });
  orlix::backward_with_seed(root, dense({2}, {-0.0, 1.0}));
  EXPECT_EQ(bits(values(leaf.grad->snapshot())), bits({0.0, 1.0}));
}

TEST(LazyGradCell, PassesOnSeveralThreadsSharingALeafLoseNothing) {
  // Every round starts from a leaf without a buffer, so the threads race for its first contribution.
  for (int round = 0; round < 25; ++round) {
    Var w = Var::leaf(TensorData::ones({64}), true);
    auto pass = [&](double factor) {
      Var y = scale("y", factor, {w});
      Var z = scale("z", 1.0, {y});
      orlix::backward_with_seed(z, TensorData::ones({64}));
    };
    std::thread t1(pass, 2.0), t2(pass, 3.0), t3(pass, -0.0);
    t1.join();
    t2.join();
    t3.join();
    ASSERT_EQ(values(w.grad->snapshot()), std::vector<double>(64, 5.0));
  }
}

}  // namespace

namespace {

// Tasks handed to the global executor so far: read queued, then running, then completed, a task only moves
// forward through them, so none handed in before the first read is missed.
std::uint64_t tasks_handed_in() {
  auto& core = palvar::global_executor_core();
  const std::uint64_t queued = core.queued();
  const std::uint64_t running = core.running();
  return queued + running + core.completed();
}

// Adding a gradient into a cell is element-wise addition, which the calling thread runs alone while its operands
// fit the last-level cache: the sum into a held value, the first contribution added into implied zeros and the
// scan for elements that adding 0.0 changes, and a repeated (spread) value summed with a dense one. Beyond the
// cache (a small cache forced) the same passes are split over the workers, with the same bits.
TEST(LazyGradCell, SumsBelowTheCacheRunOnTheCallingThread) {
  const ShapeVec shape{400, 500};
  const std::vector<double> v = specials(200'000);
  const auto passes = [&] {
    std::vector<std::uint64_t> out;
    Arc<GradCell> held = Arc<GradCell>::make(dense(shape, v));
    held->accumulate(dense(shape, v));  // into a value held alone
    Arc<GradCell> first = orlix::new_grad_cell(shape);
    first->accumulate(dense(shape, v));  // -0.0 among them: the pass adding 0.0 runs
    first->accumulate(TensorData(orlix::Layout(shape, ShapeVec{0, 0}, 0), dense({1}, {2.5}).storage));
    Arc<GradCell> spread = orlix::new_grad_cell(shape);
    spread->accumulate(TensorData(orlix::Layout(shape, ShapeVec{0, 0}, 0), dense({1}, {0.75}).storage));
    spread->accumulate(dense(shape, v));  // a repeated value and a dense contribution into a new buffer
    for (const Arc<GradCell>* c : {&held, &first, &spread}) {
      const std::vector<std::uint64_t> b = bits(values((*c)->snapshot()));
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  const std::uint64_t before = tasks_handed_in();
  const std::vector<std::uint64_t> serial = passes();
  EXPECT_EQ(tasks_handed_in(), before);
  zuna::ew::set_l3_override_for_testing(std::uint64_t{1} << 16);
  const std::uint64_t before_split = tasks_handed_in();
  const std::vector<std::uint64_t> split = passes();
  const std::uint64_t after_split = tasks_handed_in();
  zuna::ew::set_l3_override_for_testing(std::nullopt);
  const auto& core = palvar::global_executor_core();
  if (!core.on_one_processor() && core.worker_count() > 1) {
    EXPECT_GT(after_split, before_split);
  }
  EXPECT_EQ(split, serial);
}

}  // namespace
