#include <gtest/gtest.h>

#include <cmath>

#include "failure_capture.hpp"
#include "nn/init.hpp"
#include "tensor_values.hpp"

namespace {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix_test::values;

TensorData filled_uniform(ShapeVec shape, double lo, double hi, std::uint64_t seed) {
  TensorData t = TensorData::zeros(std::move(shape));
  orlix_nn::init_uniform_fill(t, lo, hi, seed);
  return t;
}

TensorData filled_normal(ShapeVec shape, double mean, double std, std::uint64_t seed) {
  TensorData t = TensorData::zeros(std::move(shape));
  orlix_nn::init_normal_fill(t, mean, std, seed);
  return t;
}

TEST(InitFill, UniformSeed42ValuesArePinned) {
  // u = 0.33908526400192196, 0.7822558479199243, 0.7901370452687786 scaled to [-1, 1).
  EXPECT_EQ(values(filled_uniform({3}, -1.0, 1.0, 42)),
            (std::vector<double>{-0.3218294719961561, 0.5645116958398486, 0.5802740905375572}));
  EXPECT_EQ(values(filled_uniform({3}, 0.0, 1.0, 42)),
            (std::vector<double>{0.33908526400192196, 0.7822558479199243, 0.7901370452687786}));
}

TEST(InitFill, SeedZeroUsesTheFixedStateAndNeverTheZeroState) {
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
  EXPECT_EQ(values(filled_uniform({8}, -2.0, 3.0, 0)), values(filled_uniform({8}, -2.0, 3.0, kGolden)));
  EXPECT_EQ(values(filled_normal({8}, 0.5, 2.0, 0)), values(filled_normal({8}, 0.5, 2.0, kGolden)));
  // A zero generator state would give a constant stream (or be refused by the sampler).
  const std::vector<double> z = values(filled_normal({64}, 0.0, 1.0, 0));
  double mean = 0.0;
  for (double v : z) mean += v;
  EXPECT_NE(z[0], z[1]);
  EXPECT_LT(std::fabs(mean / 64.0), 0.5);
}

TEST(InitFill, ValuesDependOnSeedAndCountOnly) {
  for (auto fill : {+[](ShapeVec s) { return filled_uniform(std::move(s), -1.0, 1.0, 7); },
                    +[](ShapeVec s) { return filled_normal(std::move(s), 1.0, 3.0, 7); }}) {
    EXPECT_EQ(values(fill({6})), values(fill({2, 3})));
    EXPECT_EQ(values(fill({6})), values(fill({1, 2, 1, 3, 1, 1})));
  }
  EXPECT_NE(values(filled_uniform({6}, -1.0, 1.0, 7)), values(filled_uniform({6}, -1.0, 1.0, 8)));
}

TEST(InitFill, DegenerateBoundsAndDeviation) {
  for (double v : values(filled_uniform({5}, 2.5, 2.5, 3))) EXPECT_EQ(v, 2.5);
  for (double v : values(filled_uniform({50}, 1.0, -1.0, 3))) {
    EXPECT_GT(v, -1.0);
    EXPECT_LE(v, 1.0);
  }
  for (double v : values(filled_normal({5}, -4.0, 0.0, 3))) EXPECT_EQ(v, -4.0);
  const TensorData empty = filled_uniform({2, 0, 3}, 0.0, 1.0, 3);
  EXPECT_EQ(empty.shape(), (ShapeVec{2, 0, 3}));
  EXPECT_EQ(empty.numel(), 0u);
}

TEST(InitFill, ViewComesOutDenseAndOtherHoldersKeepTheirValues) {
  TensorData base = TensorData::from_vec({2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6});
  TensorData view = base.reshape({3, 2});
  view.layout = orlix::Layout({2, 3}, {1, 2}, 0);  // a transposed view of the [3, 2] value
  orlix_nn::init_uniform_fill(view, 0.0, 1.0, 42);
  EXPECT_EQ(view.shape(), (ShapeVec{2, 3}));
  EXPECT_TRUE(view.layout.is_dense_row_major());
  EXPECT_EQ(view.offset(), 0u);
  EXPECT_EQ(values(view), values(filled_uniform({6}, 0.0, 1.0, 42)));
  EXPECT_EQ(values(base), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(InitFill, RankOutsideOneToSixFailsAndLeavesTheTensor) {
  struct Case {
    ShapeVec shape;
    const char* rank;
  };
  for (const Case& c : {Case{{}, "0"}, Case{{1, 1, 1, 1, 1, 1, 1}, "7"}}) {
    TensorData t = TensorData::full(c.shape.span(), 9.0);
    const std::string reason =
        std::string("StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got ") + c.rank + "\" }";
    EXPECT_EQ(failure_text([&] { orlix_nn::init_uniform_fill(t, 0.0, 1.0, 1); }),
              "orlix-zuna uniform initialization failed: " + reason);
    EXPECT_EQ(failure_text([&] { orlix_nn::init_normal_fill(t, 0.0, 1.0, 1); }),
              "orlix-zuna normal initialization failed: " + reason);
    EXPECT_EQ(t.shape(), c.shape);
    EXPECT_EQ(t.storage_elements()[0], 9.0);
  }
}

}  // namespace
