// Bags of embedding rows reduced to one row each.
//
// A bag list is B offsets into the flat index list of length N: bag b covers positions offsets[b] up to
// offsets[b + 1] (the last bag up to N); no offsets is the single offset 0. Every index is first looked up
// (one gather of all N rows, recorded as "embedding"), then each non-empty bag's rows are sliced out and reduced
// over axis 0 by sum, mean or max; an empty bag is a constant row of 0.0 in every mode. The bag rows are
// concatenated: [B, embedding_dim].
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "autograd/var.hpp"

namespace orlix_nn {

enum class BagMode : std::uint8_t { Sum = 0, Mean = 1, Max = 2 };

// "sum", "mean" or "max" exactly (bytes, case-sensitive); nothing for any other text.
std::optional<BagMode> bag_mode(std::string_view text);

struct EmbeddingBagShape {
  std::uint64_t num_embeddings;  // the index bound
  std::uint64_t embedding_dim;   // the width of bag rows and empty bags
};

// Failures, checked in this order: the first index not below num_embeddings, "EmbeddingBag::forward_with_offsets:
// index {} out of bounds [0, {})"; offsets given but empty, "...: offsets must be non-empty when provided"; an
// offset below its predecessor, "...: offsets must be non-decreasing"; an offset above N, "...: offset out of
// bounds for indices length"; then the gather's own (a table not of rank 2 or with fewer rows).
orlix::Var embedding_bag(const orlix::Var& weight, EmbeddingBagShape shape, BagMode mode,
                         std::span<const std::uint64_t> indices,
                         std::optional<std::span<const std::uint64_t>> offsets);

}  // namespace orlix_nn
