#include "nn/embeddingbag.hpp"

#include <bit>
#include <string>
#include <vector>

#include "autograd/ops/reduction/reduce.hpp"
#include "autograd/ops/shape/cat_split_stack.hpp"
#include "autograd/ops/shape/slice.hpp"
#include "base/failure.hpp"
#include "nn/embedding.hpp"

namespace orlix_nn {

using orlix::TensorData;
using orlix::Var;

std::optional<BagMode> bag_mode(std::string_view text) {
  if (text == "sum") return BagMode::Sum;
  if (text == "mean") return BagMode::Mean;
  if (text == "max") return BagMode::Max;
  return std::nullopt;
}

namespace {

[[noreturn]] void bag_failure(const std::string& what) {
  orlix::invariant_failure("EmbeddingBag::forward_with_offsets: " + what);
}

Var reduce_bag(const Var& rows, BagMode mode) {
  switch (mode) {
    case BagMode::Sum:
      return orlix_autograd::sum_axis(rows, 0);
    case BagMode::Mean:
      return orlix_autograd::mean_axis(rows, 0);
    case BagMode::Max:
      break;
  }
  return orlix_autograd::max_axis(rows, 0);
}

}  // namespace

Var embedding_bag(const Var& weight, EmbeddingBagShape shape, BagMode mode, std::span<const std::uint64_t> indices,
                  std::optional<std::span<const std::uint64_t>> offsets) {
  for (const std::uint64_t index : indices) {
    if (index >= shape.num_embeddings) {
      bag_failure("index " + std::to_string(index) + " out of bounds [0, " + std::to_string(shape.num_embeddings) +
                  ")");
    }
  }
  const std::uint64_t n = indices.size();
  static constexpr std::uint64_t kOneBag[] = {0};
  std::span<const std::uint64_t> starts = kOneBag;
  if (offsets) {
    starts = *offsets;
    if (starts.empty()) bag_failure("offsets must be non-empty when provided");
    for (std::size_t b = 1; b < starts.size(); ++b) {
      if (starts[b] < starts[b - 1]) bag_failure("offsets must be non-decreasing");
    }
    for (const std::uint64_t start : starts) {
      if (start > n) bag_failure("offset out of bounds for indices length");
    }
  }

  // The row numbers travel as the bits of unsigned integers in a dense [N] tensor.
  TensorData rows = TensorData::uninit(orlix::ShapeVec{n});
  std::span<double> bits = rows.mut_elements();
  for (std::uint64_t i = 0; i < n; ++i) bits[i] = std::bit_cast<double>(indices[i]);
  const Var gathered = embedding_lookup(weight, rows, std::nullopt, RowNumbers::U64Bits);

  std::vector<Var> bags;
  bags.reserve(starts.size());
  for (std::size_t b = 0; b < starts.size(); ++b) {
    const std::uint64_t start = starts[b];
    const std::uint64_t end = b + 1 < starts.size() ? starts[b + 1] : n;
    if (start == end) {
      bags.emplace_back(TensorData::zeros_2d(1, shape.embedding_dim));
      continue;
    }
    const orlix::AxisRange window[] = {{start, end}, {0, shape.embedding_dim}};
    bags.push_back(reduce_bag(orlix_autograd::slice(gathered, window), mode));
  }
  return orlix_autograd::cat(std::span<const Var>(bags), 0);
}

}  // namespace orlix_nn
