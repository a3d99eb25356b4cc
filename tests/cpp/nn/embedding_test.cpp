#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "autograd/backward.hpp"
#include "failure_capture.hpp"
#include "nn/embedding.hpp"
#include "nn/embeddingbag.hpp"
#include "tensor_values.hpp"

namespace {

using orlix::Layout;
using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
using orlix_nn::RowNumbers;
using orlix_test::values;

// Table row r holds r·10 + column.
TensorData table(std::uint64_t rows, std::uint64_t cols) {
  return TensorData::from_fn(ShapeVec{rows, cols}, [&](std::uint64_t i) { return (i / cols) * 10.0 + (i % cols); });
}

TEST(EmbeddingGather, ReadsIndicesAndWeightThroughTheirLayouts) {
  // Indices [[0, 3, 1], [2, 2, 0]] stored transposed: a [2, 3] view of a [3, 2] buffer.
  TensorData idx = TensorData::from_vec({3, 2}, std::vector<double>{0, 2, 3, 2, 1, 0});
  idx.layout = Layout({2, 3}, {1, 2}, 0);
  const TensorData out = orlix_nn::embedding_gather(table(4, 2), idx, RowNumbers::Float);
  EXPECT_EQ(out.shape(), (ShapeVec{2, 3, 2}));
  EXPECT_EQ(values(out), (std::vector<double>{0, 1, 30, 31, 10, 11, 20, 21, 20, 21, 0, 1}));
  // A transposed weight: element (r, c) of the view is element (c, r) of the buffer.
  TensorData w = table(2, 4);  // buffer rows are the view's columns
  w.layout = Layout({4, 2}, {1, 4}, 0);
  const TensorData rows = TensorData::from_vec({2}, std::vector<double>{3, 1});
  EXPECT_EQ(values(orlix_nn::embedding_gather(w, rows, RowNumbers::Float)), (std::vector<double>{3, 13, 1, 11}));
}

TEST(EmbeddingGather, RowNumberForms) {
  const TensorData w = table(3, 1);
  // Floats truncate toward zero, saturate, and NaN selects row 0.
  const TensorData floats = TensorData::from_vec({4}, std::vector<double>{2.9, -0.5, NAN, -0.0});
  EXPECT_EQ(values(orlix_nn::embedding_gather(w, floats, RowNumbers::Float)), (std::vector<double>{20, 0, 0, 0}));
  EXPECT_EQ(failure_text([&] {
              orlix_nn::embedding_gather(w, TensorData::from_vec({1}, std::vector<double>{-1e300}), RowNumbers::Float);
            }),
            "Embedding index -9223372036854775808 out of bounds [0, 3)");
  // Unsigned integers held in the elements' bytes.
  const std::vector<double> bits = {std::bit_cast<double>(std::uint64_t{2}), std::bit_cast<double>(std::uint64_t{0})};
  EXPECT_EQ(values(orlix_nn::embedding_gather(w, TensorData::from_vec({2}, bits), RowNumbers::U64Bits)),
            (std::vector<double>{20, 0}));
  const std::vector<double> big = {std::bit_cast<double>(~std::uint64_t{0})};
  EXPECT_EQ(failure_text([&] { orlix_nn::embedding_gather(w, TensorData::from_vec({1}, big), RowNumbers::U64Bits); }),
            "Embedding index 18446744073709551615 out of bounds [0, 3)");
  // A rank-0 index gives one row; a weight of another rank is refused.
  TensorData one = TensorData::scalar(1.0);
  one.layout = Layout({}, {}, 0);
  EXPECT_EQ(orlix_nn::embedding_gather(w, one, RowNumbers::Float).shape(), (ShapeVec{1}));
  EXPECT_EQ(failure_text([&] { orlix_nn::embedding_gather(TensorData::zeros_1d(3), floats, RowNumbers::Float); }),
            orlix_test::eqf("Weight tensor must be 2D [num_embeddings, embedding_dim]", "1", "2"));
}

TEST(EmbeddingBagCore, BagsAndTheirGradient) {
  const Var weight = Var::leaf(table(5, 2), true);
  const std::uint64_t idx[] = {4, 1, 1, 3};
  const std::uint64_t offsets[] = {0, 1, 1};
  const Var out = orlix_nn::embedding_bag(weight, {5, 2}, orlix_nn::BagMode::Mean, idx,
                                          std::span<const std::uint64_t>(offsets));
  EXPECT_EQ(out.data.shape(), (ShapeVec{3, 2}));
  EXPECT_EQ(values(out.data), (std::vector<double>{40, 41, 0, 0, 50.0 / 3, 53.0 / 3}));
  orlix::backward_with_seed(out, TensorData::ones({3, 2}));
  const double third = 1.0 / 3;
  EXPECT_EQ(values(weight.grad->snapshot()),
            (std::vector<double>{0, 0, 2 * third, 2 * third, 0, 0, third, third, 1, 1}));
  EXPECT_EQ(failure_text([&] { orlix_nn::embedding_bag(weight, {4, 2}, orlix_nn::BagMode::Sum, idx, std::nullopt); }),
            "EmbeddingBag::forward_with_offsets: index 4 out of bounds [0, 4)");
}

}  // namespace
