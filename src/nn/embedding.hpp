// Embedding tables: the padded table builder, the row gather and the tracked lookup that the Embedding and
// EmbeddingBag layers (and anything else that looks rows up) run.
//
// Row numbers come in two forms: the 64-bit float elements of an ordinary tensor of any rank (truncated toward
// zero, saturating, NaN giving row 0), read through the tensor's layout; or, inside a bag, a dense [N] tensor
// whose 8-byte elements hold unsigned integers. The lookup's node is "embedding" (its reverse pass adds the
// gradient rows into the rows they came from, except a padding row and rows out of range).
#pragma once

#include <cstdint>
#include <optional>

#include "autograd/var.hpp"

namespace orlix_nn {

enum class RowNumbers : std::uint8_t { Float, U64Bits };

// [num_embeddings, embedding_dim] of 1.0 with row `padding_idx` (when given) 0.0. A padding index not below
// num_embeddings fails before anything is allocated: "Embedding::with_padding_idx: padding_idx {} out of bounds
// [0, {})".
orlix::TensorData embedding_table(std::uint64_t num_embeddings, std::uint64_t embedding_dim,
                                  std::optional<std::uint64_t> padding_idx);

// The rows of `weight` [N, E] named by `indices`, shape indices.shape + [E] (dense, row-major). Failures: a
// weight of rank other than 2, the equality check "Weight tensor must be 2D [num_embeddings, embedding_dim]";
// the first row number outside [0, N): "Embedding index {} out of bounds [0, {})". With E = 0 the rows are still
// checked.
orlix::TensorData embedding_gather(const orlix::TensorData& weight, const orlix::TensorData& indices, RowNumbers form);

// The gather, recorded (when the thread records and the weight has a grad slot) as a node "embedding" that keeps
// `indices` (sharing its storage), the padding index and the weight's row count.
orlix::Var embedding_lookup(const orlix::Var& weight, const orlix::TensorData& indices,
                            std::optional<std::uint64_t> padding_idx, RowNumbers form = RowNumbers::Float);

}  // namespace orlix_nn
