#include <gtest/gtest.h>

#include <thread>

#include "autograd/backward.hpp"
#include "autograd/grad_mode.hpp"
#include "failure_capture.hpp"
#include "test_nodes.hpp"

namespace {

using namespace testing_nodes;
using orlix::ShapeVec;

TensorData ones(ShapeVec s) { return TensorData::ones(std::move(s)); }

TEST(BackwardWithSeed, LeafRootTakesExactlyTheSeed) {
  Var x = Var::leaf(TensorData::full(std::vector<std::uint64_t>{2}, 5.0), true);
  orlix::backward_with_seed(x, TensorData::full(std::vector<std::uint64_t>{2}, 0.25));
  EXPECT_EQ(values(x.grad->snapshot()), (std::vector<double>{0.25, 0.25}));
  orlix::backward_with_seed(x, ones({2}));  // replaced, not added
  EXPECT_EQ(values(x.grad->snapshot()), (std::vector<double>{1, 1}));
}

TEST(BackwardWithSeed, RootWithoutSlotOrNodeDoesNothing) {
  Var x(ones({3}));
  TensorData seed = ones({3});
  orlix::backward_with_seed(x, seed);
  EXPECT_EQ(seed.storage.use_count(), 1u);  // the pass kept no reference to the seed
}

TEST(BackwardWithSeed, SeedShapeMustMatch) {
  Var x = Var::leaf(ones({3, 2}), true);
  EXPECT_EQ(failure_text([&] { orlix::backward_with_seed(x, ones({2, 3})); }),
            "backward_with_seed: seed shape [2, 3] must match tensor shape [3, 2]");
  EXPECT_EQ(values(x.grad->snapshot()), (std::vector<double>(6, 0.0)));  // nothing changed
}

TEST(BackwardWithSeed, SecondPassAddsOnTopExceptAtTheRoot) {
  Var x = Var::leaf(ones({1}), true);
  Var y = scale("y", 2.0, {x});
  Var z = scale("z", 3.0, {y});
  orlix::backward_with_seed(z, ones({1}));
  EXPECT_EQ(values(y.grad->snapshot()), (std::vector<double>{3}));
  EXPECT_EQ(values(x.grad->snapshot()), (std::vector<double>{6}));
  orlix::backward_with_seed(z, ones({1}));
  EXPECT_EQ(values(z.grad->snapshot()), (std::vector<double>{1}));
  EXPECT_EQ(values(y.grad->snapshot()), (std::vector<double>{6}));
  EXPECT_EQ(values(x.grad->snapshot()), (std::vector<double>{18}));
}

TEST(BackwardWithSeed, RunsNodesInReversePostOrder) {
  std::vector<std::string> log;
  Var leaf = Var::leaf(ones({1}), true);
  // Disjoint subgraphs: R consumes A then B; A consumes A1, B consumes B1.
  Var a1 = scale("A1", 1, {leaf}, &log);
  Var a = scale("A", 1, {a1}, &log);
  Var b1 = scale("B1", 1, {leaf}, &log);
  Var b = scale("B", 1, {b1}, &log);
  Var r = scale("R", 1, {a, b}, &log);
  orlix::backward_with_seed(r, ones({1}));
  EXPECT_EQ(log, (std::vector<std::string>{"R", "B", "B1", "A", "A1"}));

  // Diamond: R consumes A and B, both consume C; C runs once, after both.
  log.clear();
  Var c = scale("C", 1, {leaf}, &log);
  Var da = scale("A", 1, {c}, &log);
  Var db = scale("B", 1, {c}, &log);
  Var dr = scale("R", 1, {da, db}, &log);
  orlix::NodeOrder order;
  orlix::VisitedNodes visited;
  orlix::collect_topo_order(dr.grad_fn, visited, order);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].get(), c.grad_fn.get());
  EXPECT_EQ(order[1].get(), da.grad_fn.get());
  EXPECT_EQ(order[2].get(), db.grad_fn.get());
  EXPECT_EQ(order[3].get(), dr.grad_fn.get());
  orlix::backward_with_seed(dr, ones({1}));
  EXPECT_EQ(log, (std::vector<std::string>{"R", "B", "A", "C"}));
  EXPECT_EQ(values(c.grad->snapshot()), (std::vector<double>{2}));  // both contributions, complete when C ran
}

TEST(BackwardWithSeed, SameInputTwiceGetsBothContributions) {
  Var x = Var::leaf(ones({2}), true);
  Var y = scale("y", 3.0, {x, x});
  orlix::backward_with_seed(y, ones({2}));
  EXPECT_EQ(values(x.grad->snapshot()), (std::vector<double>{6, 6}));
}

TEST(BackwardWithSeed, AFailingNodeStopsThePassAndKeepsWhatWasAdded) {
  std::vector<std::string> log;
  Var x = Var::leaf(ones({1}), true);
  Var a = scale("a", 2.0, {x}, &log);
  Var b = scale("b", 5.0, {a}, &log);
  Var r = scale("r", 1.0, {b}, &log);
  static_cast<ScaleNode*>(a.grad_fn.get())->fail_ = true;
  EXPECT_EQ(failure_text([&] { orlix::backward_with_seed(r, TensorData::full(std::vector<std::uint64_t>{1}, 7.0)); }),
            "node a failed");
  EXPECT_EQ(log, (std::vector<std::string>{"r", "b", "a"}));
  EXPECT_EQ(values(r.grad->snapshot()), (std::vector<double>{7}));
  EXPECT_EQ(values(a.grad->snapshot()), (std::vector<double>{35}));
  EXPECT_EQ(values(x.grad->snapshot()), (std::vector<double>{0}));
}

TEST(BackwardWithSeed, EarlierGradientReadsKeepTheirValues) {
  Var x = Var::leaf(ones({1}), true);
  Var y = scale("y", 2.0, {x});
  orlix::backward_with_seed(y, ones({1}));
  TensorData read = x.grad->snapshot();
  orlix::backward_with_seed(y, ones({1}));
  EXPECT_EQ(values(read), (std::vector<double>{2}));
  EXPECT_EQ(values(x.grad->snapshot()), (std::vector<double>{4}));
}

// A node without tensors of its own, so that a long chain stays small in memory.
class LinkNode final : public orlix::NodeBase {
 public:
  using NodeBase::NodeBase;
  std::string_view name() const noexcept override { return "link"; }
  void backward(const TensorData&, std::span<const Arc<GradCell>>) override { ++runs; }
  static inline std::size_t runs = 0;
};

TEST(BackwardWithSeed, AMillionNodeChainIsWalkedAndReleasedWithBoundedStack) {
  constexpr std::size_t kChain = 1'000'000;
  TensorData data = ones({1});
  Arc<GradCell> shared = orlix::new_grad_cell(data.shape());
  Var head(data);
  for (std::size_t i = 0; i < kChain; ++i) {
    orlix::VarList in;
    in.push_back(std::move(head));
    head = Var(data, Arc<GradCell>(), Arc<LinkNode>::make(std::move(in), shared));
  }
  LinkNode::runs = 0;
  orlix::backward_with_seed(head, ones({1}));
  EXPECT_EQ(LinkNode::runs, kChain);
  head = Var();  // releases the whole chain
  EXPECT_EQ(data.storage.use_count(), 1u);
}

TEST(UnbroadcastGrad, ReducesToTheOperandShape) {
  struct Case {
    ShapeVec grad;
    ShapeVec target;
    std::vector<double> expect;
  };
  const std::vector<Case> cases = {
      {{4, 2, 3}, {1, 3}, {8, 8, 8}},
      {{2, 3}, {2, 1}, {3, 3}},
      {{2, 3}, {3}, {2, 2, 2}},
      {{2, 3}, {2, 3}, {1, 1, 1, 1, 1, 1}},
      {{2, 1, 3}, {2, 1, 1}, {3, 3}},
      {{3, 2, 2}, {1, 1, 2}, {6, 6}},
      // a leading extent-1 axis of the gradient over an operand of lower rank
      {{1, 4, 3}, {1, 3}, {4, 4, 4}},
      {{1, 4, 3}, {4, 1}, {3, 3, 3, 3}},
      // broadcasts with an extent 0: the sums are empty, so the operand's gradient is zero
      {{0}, {1}, {0}},
      {{3, 0}, {3, 1}, {0, 0, 0}},
      {{3, 0}, {1}, {0}},
      {{2, 0, 3}, {1, 3}, {0, 0, 0}},
      {{0, 3}, {0, 1}, {}},
  };
  for (const auto& c : cases) {
    TensorData g = ones(c.grad);
    TensorData r = orlix::unbroadcast_grad(g, c.target);
    EXPECT_EQ(orlix::format_list(r.shape()), orlix::format_list(c.target));
    EXPECT_EQ(values(r), c.expect) << orlix::format_list(c.grad) << " to " << orlix::format_list(c.target);
  }
  TensorData same = ones({2, 3});
  EXPECT_TRUE(orlix::unbroadcast_grad(same, std::vector<std::uint64_t>{2, 3}).storage.shares_buffer_with(same.storage));
  // A rank-0 operand receives the sum of everything, without axes.
  const TensorData scalar = orlix::unbroadcast_grad(ones({5}), std::span<const std::uint64_t>());
  EXPECT_EQ(scalar.rank(), 0u);
  EXPECT_EQ(scalar.storage_elements()[scalar.offset()], 5.0);
}

TEST(GradCell, ConcurrentAccumulationIntoOneCellLosesNothing) {
  Arc<GradCell> cell = orlix::new_grad_cell({4});
  constexpr int kAdds = 2000;
  auto work = [&] {
    TensorData one = ones({4});
    for (int i = 0; i < kAdds; ++i) cell->accumulate(one);
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(values(cell->snapshot()), (std::vector<double>(4, 2.0 * kAdds)));
}

TEST(GradMode, CounterIsPerThread) {
  EXPECT_EQ(orlix::no_grad_depth(), 0u);
  {
    orlix::NoGradGuard guard;
    EXPECT_EQ(orlix::no_grad_depth(), 1u);
    std::uint64_t other = 99;
    std::thread([&] { other = orlix::no_grad_depth(); }).join();
    EXPECT_EQ(other, 0u);
    Var x = Var::leaf(ones({1}), true);
    EXPECT_FALSE(orlix::should_record({&x}));
  }
  EXPECT_EQ(orlix::no_grad_depth(), 0u);
  Var x = Var::leaf(ones({1}), true), c(ones({1}));
  EXPECT_TRUE(orlix::should_record({&c, &x}));
  EXPECT_FALSE(orlix::should_record({&c}));
}

}  // namespace
