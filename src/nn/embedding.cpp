#include "nn/embedding.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "autograd/ops/nn/embedding.hpp"
#include "base/diag.hpp"
#include "base/failure.hpp"

namespace orlix_nn {

using orlix::TensorData;

TensorData embedding_table(std::uint64_t num_embeddings, std::uint64_t embedding_dim,
                           std::optional<std::uint64_t> padding_idx) {
  if (padding_idx && *padding_idx >= num_embeddings) {
    orlix::invariant_failure("Embedding::with_padding_idx: padding_idx " + std::to_string(*padding_idx) +
                             " out of bounds [0, " + std::to_string(num_embeddings) + ")");
  }
  TensorData table = TensorData::ones_2d(num_embeddings, embedding_dim);
  if (padding_idx) {
    std::span<double> all = table.mut_elements();
    std::fill_n(all.begin() + static_cast<std::ptrdiff_t>(*padding_idx * embedding_dim), embedding_dim, 0.0);
  }
  return table;
}

namespace {

// Calls visit(p, storage offset) for every position p of `t` in row-major order (one position for rank 0). A dense
// row-major value is one run from its offset; any other layout is walked with an odometer.
template <class Visit>
void for_each_position(const TensorData& t, Visit&& visit) {
  const std::uint64_t count = t.numel();
  if (t.layout.is_dense_row_major()) {
    for (std::uint64_t p = 0; p < count; ++p) visit(p, t.offset() + p);
    return;
  }
  const orlix::ShapeVec& shape = t.shape();
  const orlix::ShapeVec& strides = t.strides();
  std::vector<std::uint64_t> index(shape.size(), 0);
  std::uint64_t at = t.offset();
  for (std::uint64_t p = 0; p < count; ++p) {
    visit(p, at);
    for (std::size_t a = shape.size(); a-- > 0;) {
      at += strides[a];
      if (++index[a] < shape[a]) break;
      at -= strides[a] * shape[a];
      index[a] = 0;
    }
  }
}

}  // namespace

TensorData embedding_gather(const TensorData& weight, const TensorData& indices, RowNumbers form) {
  orlix::check_eq(weight.rank(), std::size_t{2}, "Weight tensor must be 2D [num_embeddings, embedding_dim]");
  const std::uint64_t rows = weight.shape()[0];
  const std::uint64_t width = weight.shape()[1];
  orlix::ShapeVec out_shape = indices.shape();
  out_shape.push_back(width);
  // Every output row is written (or the call fails and the output is dropped): no zero fill first.
  TensorData out = TensorData::uninit(std::move(out_shape));
  std::span<double> dst = out.mut_elements();
  const std::span<const double> src = weight.storage_elements();
  const std::span<const double> idx = indices.storage_elements();
  const std::uint64_t row_stride = weight.strides()[0];
  const std::uint64_t col_stride = weight.strides()[1];
  for_each_position(indices, [&](std::uint64_t p, std::uint64_t at) {
    std::uint64_t row = 0;
    if (form == RowNumbers::Float) {
      const std::int64_t r = orlix_autograd::embedding_row(idx[at]);
      if (r < 0 || static_cast<std::uint64_t>(r) >= rows) {
        orlix::invariant_failure("Embedding index " + std::to_string(r) + " out of bounds [0, " +
                                 std::to_string(rows) + ")");
      }
      row = static_cast<std::uint64_t>(r);
    } else {
      row = std::bit_cast<std::uint64_t>(idx[at]);
      if (row >= rows) {
        orlix::invariant_failure("Embedding index " + std::to_string(row) + " out of bounds [0, " +
                                 std::to_string(rows) + ")");
      }
    }
    const std::uint64_t base = weight.offset() + row * row_stride;
    double* o = dst.data() + p * width;
    if (col_stride == 1) {
      std::copy_n(src.data() + base, width, o);
    } else {
      for (std::uint64_t e = 0; e < width; ++e) o[e] = src[base + e * col_stride];
    }
  });
  return out;
}

orlix::Var embedding_lookup(const orlix::Var& weight, const TensorData& indices,
                            std::optional<std::uint64_t> padding_idx, RowNumbers form) {
  TensorData out = embedding_gather(weight.data, indices, form);
  return orlix_autograd::record_embedding(weight, std::move(out), indices, padding_idx,
                                          form == RowNumbers::Float ? orlix_autograd::EmbeddingIndices::Float
                                                                    : orlix_autograd::EmbeddingIndices::Int64Bits);
}

}  // namespace orlix_nn
