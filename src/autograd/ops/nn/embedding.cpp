#include "autograd/ops/nn/embedding.hpp"

#include <bit>
#include <limits>
#include <string>

#include "autograd/node_kit.hpp"
#include "base/failure.hpp"

namespace orlix_autograd {

namespace {

using orlix::BackwardContext;

struct EmbeddingPayload {
  TensorData indices;
  std::optional<std::uint64_t> padding_idx;
  std::uint64_t num_embeddings;
  EmbeddingIndices encoding;

  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    if (!ctx.wants(0)) return;
    if (padding_idx && *padding_idx >= num_embeddings)
      orlix::invariant_failure("embedding_backward: padding_idx " + std::to_string(*padding_idx) +
                               " out of bounds [0, " + std::to_string(num_embeddings) + ")");
    const std::size_t rank = grad.rank();
    if (rank < 2) orlix::invariant_failure("grad_out must have at least 2 dimensions");
    const orlix::ShapeVec prefix(std::span<const std::uint64_t>(grad.shape().data(), rank - 1));
    if (prefix != indices.shape())
      orlix::equality_failure("grad_out shape prefix must match indices shape", orlix::format_list(prefix.span()),
                              orlix::format_list(indices.shape().span()));
    const std::uint64_t d = grad.shape()[rank - 1];
    TensorData w = TensorData::zeros_2d(num_embeddings, d);
    std::span<double> wv = w.mut_elements();
    // The gradient's rows in position order (a dense form, whatever layout the incoming gradient has).
    const TensorData g = grad.contiguous();
    const std::span<const double> gv = g.as_slice();
    const std::span<const double> iv = indices.storage_elements();
    const std::size_t irank = indices.rank();
    const std::uint64_t count = indices.numel();
    std::vector<std::uint64_t> pos(irank, 0);
    for (std::uint64_t p = 0; p < count; ++p) {
      std::uint64_t at = indices.offset();
      for (std::size_t a = 0; a < irank; ++a) at += pos[a] * indices.strides()[a];
      const double raw = iv[at];
      const double value =
          encoding == EmbeddingIndices::Float ? raw : static_cast<double>(std::bit_cast<std::int64_t>(raw));
      const std::int64_t i = embedding_row(value);
      const bool skip = i < 0 || static_cast<std::uint64_t>(i) >= num_embeddings ||
                        (padding_idx && static_cast<std::uint64_t>(i) == *padding_idx);
      if (!skip) {
        double* row = wv.data() + static_cast<std::uint64_t>(i) * d;
        const double* src = gv.data() + p * d;
        for (std::uint64_t e = 0; e < d; ++e) row[e] = src[e] + row[e];
      }
      for (std::size_t a = irank; a-- > 0;) {
        if (++pos[a] < indices.shape()[a]) break;
        pos[a] = 0;
      }
    }
    ctx.add(0, w);
  }
};

}  // namespace

std::int64_t embedding_row(double value) noexcept {
  if (value != value) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

Var record_embedding(const Var& weight, TensorData output, TensorData indices, std::optional<std::uint64_t> padding_idx,
                     EmbeddingIndices encoding) {
  return orlix::record_node<EmbeddingPayload>("embedding", std::move(output), {&weight}, [&](const TensorData&) {
    if (weight.data.rank() == 0) orlix::invariant_failure("index out of bounds: the len is 0 but the index is 0");
    return EmbeddingPayload{std::move(indices), padding_idx, weight.data.shape()[0], encoding};
  });
}

}  // namespace orlix_autograd
