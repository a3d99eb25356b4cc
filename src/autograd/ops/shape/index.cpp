#include "autograd/ops/shape/index.hpp"

#include <string>
#include <vector>

#include "autograd/node_kit.hpp"
#include "autograd/ops/gather_payload.hpp"
#include "autograd/ops/shape/dense.hpp"
#include "base/failure.hpp"
#include "core/layout.hpp"
#include "ops/shape_ops.hpp"

namespace orlix_autograd {

namespace {

using orlix::BackwardContext;
using orlix::record_node;
using orlix::ShapeVec;
using shape_detail::DenseValues;
using shape_detail::with_shape;
using u64 = std::uint64_t;

// A position of an index value the forward has already accepted (finite, not negative, below the extent).
u64 position(double v, u64 extent) {
  const u64 p = v >= 18446744073709551616.0 ? UINT64_MAX : static_cast<u64>(v > 0.0 ? v : 0.0);
  if (p >= extent)
    orlix::invariant_failure("index out of bounds: the len is " + std::to_string(extent) + " but the index is " +
                             std::to_string(p));
  return p;
}

struct IndexSelectPayload {
  TensorData index;
  ShapeVec input_shape;
  u64 dim;

  // Scatter-add of the gradient into zeros of the input's shape, in the gradient's row-major order.
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    const DenseValues idx(index);
    const DenseValues grad(g);
    const std::span<const double> iv = idx.values();
    const std::span<const double> gv = grad.values();
    u64 outer = 1, inner = 1;
    for (std::size_t j = 0; j < dim; ++j) outer *= input_shape[j];
    for (std::size_t j = dim + 1; j < input_shape.size(); ++j) inner *= input_shape[j];
    const u64 extent = input_shape[dim];
    const u64 m = iv.size();
    std::vector<u64> rows(m);
    for (u64 j = 0; j < m; ++j) rows[j] = position(iv[j], extent);
    TensorData sums = TensorData::zeros(input_shape);
    double* b = sums.mut_elements().data();
    const double* in = gv.data();
    for (u64 x = 0; x < outer; ++x) {
      for (u64 j = 0; j < m; ++j) {
        double* row = b + (x * extent + rows[j]) * inner;
        for (u64 i = 0; i < inner; ++i) row[i] += *in++;
      }
    }
    ctx.add(0, sums);
  }
};

struct ScatterAddPayload {
  TensorData index;
  u64 dim;

  void backward(const TensorData& g, const BackwardContext& ctx) const {
    ctx.add(0, g);
    if (!ctx.wants(1)) return;
    // Each src element receives the gradient where it was added. The index may be shorter than the input on the
    // axes other than `dim`; the gradient is first cut to those extents so the gather sees matching shapes.
    const ShapeVec& is = index.shape();
    std::vector<orlix::AxisRange> ranges(g.rank());
    for (std::size_t i = 0; i < g.rank(); ++i) ranges[i] = {0, i == dim ? g.shape()[i] : is[i]};
    const TensorData window(g.layout.slice_ranges(ranges), g.storage);
    ctx.add(1, orlix_ops::gather(window, dim, index));
  }
};

struct IndexPutPayload {
  TensorData indices;
  bool accumulate;

  void backward(const TensorData& g, const BackwardContext& ctx) const {
    if (ctx.wants(0)) {
      if (accumulate) {
        ctx.add(0, g);
      } else {
        // The overwritten rows receive nothing.
        u64 row = 1;
        for (std::size_t j = 1; j < g.rank(); ++j) row *= g.shape()[j];
        if (row == 0) row = 1;
        const TensorData zeros = TensorData::zeros(ShapeVec{indices.numel() * row});
        ctx.add(0, orlix_ops::index_put(g, indices, zeros, false));
      }
    }
    if (ctx.wants(1)) {
      // Row i of `values` receives gradient row indices[i], in the shape `values` has (the forward takes any
      // shape with the right element count).
      const TensorData rows = orlix_ops::index_select(g, 0, indices);
      ctx.add(1, with_shape(rows, ctx.input_data(1).shape()));
    }
  }
};

}  // namespace

Var index_select(const Var& input, u64 dim, const TensorData& index) {
  TensorData out = orlix_ops::index_select(input.data, dim, index);
  return record_node<IndexSelectPayload>("index_select", std::move(out), {&input}, [&](const TensorData&) {
    return IndexSelectPayload{index, input.data.shape(), dim};
  });
}

Var gather(const Var& input, u64 dim, const TensorData& index) {
  TensorData out = orlix_ops::gather(input.data, dim, index);
  return record_node<GatherPayload>("gather", std::move(out), {&input}, [&](const TensorData&) {
    return GatherPayload{index, input.data.shape(), dim};
  });
}

Var scatter_add(const Var& input, u64 dim, const TensorData& index, const Var& src) {
  TensorData out = orlix_ops::scatter_add(input.data, dim, index, src.data);
  return record_node<ScatterAddPayload>("scatter_add", std::move(out), {&input, &src},
                                        [&](const TensorData&) { return ScatterAddPayload{index, dim}; });
}

Var index_put(const Var& input, const TensorData& indices, const Var& values, bool accumulate) {
  TensorData out = orlix_ops::index_put(input.data, indices, values.data, accumulate);
  return record_node<IndexPutPayload>("index_put", std::move(out), {&input, &values},
                                      [&](const TensorData&) { return IndexPutPayload{indices, accumulate}; });
}

}  // namespace orlix_autograd
