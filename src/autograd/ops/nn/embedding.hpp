// The embedding node "embedding": the gradient of a lookup of weight rows [V, D] by index, scattered back into a
// [V, D] gradient of the weight. Repeated indices sum in position order; the padding row, negative indices and
// indices from V on receive nothing.
//
// Two index encodings share the node: the lookup's own index tensor of 64-bit floats (any rank of at least 1,
// read through its layout), or a flat tensor whose elements hold 64-bit signed integers bit for bit (the
// indices of a bag). Either is decoded by truncation toward zero, saturating, NaN giving row 0.
#pragma once

#include <cstdint>
#include <optional>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

enum class EmbeddingIndices : std::uint8_t { Float, Int64Bits };

// Attaches the node to a lookup result (the indices' shape followed by D) when recording and the weight
// requires gradients. The node keeps `indices` (sharing its storage), `padding_idx` and V, the weight's first
// extent.
Var record_embedding(const Var& weight, TensorData output, TensorData indices, std::optional<std::uint64_t> padding_idx,
                     EmbeddingIndices encoding);

// The row an index value selects before the range test.
std::int64_t embedding_row(double value) noexcept;

}  // namespace orlix_autograd
