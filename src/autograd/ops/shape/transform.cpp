#include "autograd/ops/shape/transform.hpp"

#include <cstring>
#include <string>

#include "autograd/node_kit.hpp"
#include "autograd/ops/shape/dense.hpp"
#include "base/failure.hpp"
#include "ops/backend.hpp"
#include "ops/shape_ops.hpp"
#include "strided/convert.hpp"

namespace orlix_autograd {

namespace {

using orlix::BackwardContext;
using orlix::record_node;
using shape_detail::DenseValues;
using shape_detail::row_major_strides;
using u64 = std::uint64_t;

TensorData permuted(const TensorData& t, std::span<const u64> perm) {
  return TensorData(zuna::permute_layout(t.layout, perm).expect("orlix-zuna permute validation failed"), t.storage);
}

// The row-major view of a row-major value under `shape`, computed here when the request is plainly valid (ranks
// 1 to 6, equal element counts, strides that fit a signed 64-bit value); anything else goes to the layout
// library, which gives the failure.
TensorData reshaped(const TensorData& x, ShapeVec shape) {
  const std::size_t from = x.rank(), to = shape.size();
  if (from >= 1 && from <= 6 && to >= 1 && to <= 6) {
    std::int64_t stride = 1;
    ShapeVec strides(to, 0);
    bool fits = true;
    for (std::size_t k = to; k-- > 0 && fits;) {
      strides[k] = static_cast<u64>(stride);
      fits = shape[k] <= static_cast<u64>(INT64_MAX) &&
             !__builtin_mul_overflow(stride, static_cast<std::int64_t>(shape[k]), &stride);
    }
    u64 count = 0;
    if (fits && x.layout.checked_numel(count) && count == static_cast<u64>(stride))
      return TensorData(orlix::Layout(std::move(shape), std::move(strides), x.offset()), x.storage);
  }
  return x.reshape(std::move(shape));
}

// ---- payloads ------------------------------------------------------------------------------------------------

struct PermutePayload {
  std::vector<u64> inverse_perm;
  // The gradient seen in the input's axis order: a view, nothing copied.
  void backward(const TensorData& g, const BackwardContext& ctx) const { ctx.add(0, permuted(g, inverse_perm)); }
};

struct FlipPayload {
  u64 axis;
  void backward(const TensorData& g, const BackwardContext& ctx) const { ctx.add(0, orlix_ops::flip(g, axis)); }
};

struct ReshapePayload {
  ShapeVec input_shape;
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    ctx.add(0, shape_detail::regrouped(g, input_shape));
  }
};

struct ContiguousPayload {
  void backward(const TensorData& g, const BackwardContext& ctx) const { ctx.add(0, g); }
};

struct BroadcastToPayload {
  std::vector<u64> expanded_axes;
  // One stretched axis at a time, so each intermediate keeps the rank and shrinks towards the input's shape.
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    TensorData h = g;
    for (u64 axis : expanded_axes) h = orlix_ops::sum_axis_keepdim(h, axis);
    ctx.add(0, h);
  }
};

// Padded shape P, padded reps R and output shape O of a tile (rank r = max(rank, reps)).
struct TileGeometry {
  std::vector<u64> padded_shape;
  std::vector<u64> padded_reps;
  std::vector<u64> out_shape;

  TileGeometry(std::span<const u64> shape, std::span<const u64> reps) {
    const std::size_t r = shape.size() > reps.size() ? shape.size() : reps.size();
    padded_shape.assign(r - shape.size(), 1);
    padded_shape.insert(padded_shape.end(), shape.begin(), shape.end());
    padded_reps.assign(r - reps.size(), 1);
    padded_reps.insert(padded_reps.end(), reps.begin(), reps.end());
    out_shape.resize(r);
    for (std::size_t i = 0; i < r; ++i) {
      if (__builtin_mul_overflow(padded_shape[i], padded_reps[i], &out_shape[i]))
        orlix::invariant_failure("capacity overflow");
    }
  }

  // Calls row(source_row, output_row) for every row of the output (all axes but the last) in row-major order:
  // output row o holds the source row at `source_row` (an offset into the dense padded input) repeated
  // padded_reps.back() times. Output position l = output_row * row_length + rep * source_length + j.
  template <class Row>
  void for_each_row(Row&& row) const {
    const std::size_t r = out_shape.size();
    u64 rows = 1;
    for (std::size_t i = 0; i + 1 < r; ++i) rows *= out_shape[i];
    if (rows == 0 || out_shape[r - 1] == 0) return;
    const std::vector<u64> src_strides = row_major_strides(padded_shape);
    std::vector<u64> index(r > 0 ? r - 1 : 0, 0);  // output coordinates of the row
    std::vector<u64> wrapped(index.size(), 0);      // the same coordinates modulo the padded extents
    u64 source = 0;
    for (u64 o = 0; o < rows; ++o) {
      row(source, o);
      // Next output row: coordinates advance in row-major order, the source offset with their residues.
      for (std::size_t j = index.size(); j-- > 0;) {
        ++index[j];
        if (++wrapped[j] == padded_shape[j]) {
          wrapped[j] = 0;
          source -= (padded_shape[j] - 1) * src_strides[j];
        } else {
          source += src_strides[j];
        }
        if (index[j] < out_shape[j]) break;
        index[j] = 0;  // the residue is back at 0 too: the output extent is a multiple of the padded one
      }
    }
  }
};

struct TilePayload {
  std::vector<u64> reps;
  ShapeVec input_shape;

  // Each input element receives the sum of the gradient over all its copies, added in output order.
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    const TileGeometry geo(input_shape.span(), reps);
    const DenseValues grad(g);
    const std::span<const double> gv = grad.values();
    u64 count = 1;
    for (u64 e : geo.padded_shape) count *= e;
    std::vector<double> sums(count, 0.0);
    const u64 len = geo.padded_shape.back();
    const u64 times = geo.padded_reps.back();
    geo.for_each_row([&](u64 source, u64 o) {
      const double* in = gv.data() + o * len * times;
      double* acc = sums.data() + source;
      for (u64 t = 0; t < times; ++t, in += len)
        for (u64 j = 0; j < len; ++j) acc[j] += in[j];
    });
    ctx.add(0, TensorData::from_vec_shapevec(input_shape, sums));
  }
};

}  // namespace

// ---- permute, transpose, flip --------------------------------------------------------------------------------

Var permute(const Var& x, std::span<const u64> perm) {
  TensorData out = permuted(x.data, perm);
  return record_node<PermutePayload>("permute", std::move(out), {&x}, [&](const TensorData&) {
    // Computed only for a recorded result.
    std::vector<u64> inverse(perm.size(), 0);
    for (std::size_t i = 0; i < perm.size(); ++i) inverse[perm[i]] = i;
    return PermutePayload{std::move(inverse)};
  });
}

Var transpose(const Var& x, u64 dim0, u64 dim1) {
  const std::size_t r = x.data.rank();
  if (dim0 >= r || dim1 >= r) orlix::invariant_failure("transpose: dimensions out of bounds");
  if (dim0 == dim1) return x;
  std::vector<u64> perm(r);
  for (std::size_t i = 0; i < r; ++i) perm[i] = i;
  std::swap(perm[dim0], perm[dim1]);
  return permute(x, perm);
}

Var flip(const Var& x, u64 axis) {
  TensorData out = orlix_ops::flip(x.data, axis);
  return record_node<FlipPayload>("flip", std::move(out), {&x}, [&](const TensorData&) { return FlipPayload{axis}; });
}

// ---- reshape and contiguous ----------------------------------------------------------------------------------

Var contiguous(const Var& x) {
  if (x.data.layout.is_dense_row_major()) return x;
  TensorData out = x.data.contiguous();
  return record_node<ContiguousPayload>("contiguous", std::move(out), {&x},
                                        [](const TensorData&) { return ContiguousPayload{}; });
}

Var reshape(const Var& x, ShapeVec shape) {
  if (!x.data.layout.is_dense_row_major()) {
    // One dense copy (its own "contiguous" node), then a view of it; the copy lives on in the reshape's node.
    const Var c = contiguous(x);
    return reshape(c, std::move(shape));
  }
  TensorData out = reshaped(x.data, std::move(shape));
  return record_node<ReshapePayload>("reshape", std::move(out), {&x},
                                     [&](const TensorData&) { return ReshapePayload{x.data.shape()}; });
}

Var reshape_slice(const Var& x, std::span<const u64> shape) { return reshape(x, ShapeVec(shape)); }
Var reshape_vec(const Var& x, std::vector<u64> shape) { return reshape(x, ShapeVec(shape)); }
Var reshape_pair(const Var& x, u64 a, u64 b) { return reshape(x, ShapeVec{a, b}); }
Var reshape_arr3(const Var& x, std::array<u64, 3> shape) { return reshape(x, ShapeVec(shape)); }
Var reshape_arr4(const Var& x, std::array<u64, 4> shape) { return reshape(x, ShapeVec(shape)); }

// ---- broadcast_to --------------------------------------------------------------------------------------------

Var broadcast_to(const Var& x, ShapeVec target) {
  const ShapeVec& s = x.data.shape();
  const std::size_t r = s.size();
  if (target.size() != r) {
    const std::string t = std::to_string(target.size()), i = std::to_string(r);
    orlix::equality_failure("broadcast_to: target rank " + t + " must match input rank " + i, t, i);
  }
  std::vector<u64> expanded;
  for (std::size_t i = 0; i < r; ++i) {
    if (s[i] != 1 && s[i] != target[i])
      orlix::invariant_failure("broadcast_to: incompatible dimension at axis " + std::to_string(i) +
                               ": input=" + std::to_string(s[i]) + ", target=" + std::to_string(target[i]));
    if (s[i] != target[i]) expanded.push_back(i);
  }
  TensorData out;
  if (r == 0) {
    const DenseValues one(x.data);
    out = TensorData::from_vec_shapevec(ShapeVec{}, one.values());
  } else {
    // The stretched view read once in row-major order into a buffer of its own.
    const orlix::Layout view = zuna::broadcast_layout(x.data.layout, target.span())
                                   .expect("orlix-zuna broadcast validation failed");
    out = TensorData::uninit(std::move(target));
    zuna::materialize_into(view, x.data.storage_elements(), out.mut_elements())
        .expect("orlix-zuna contiguous materialization failed");
  }
  return record_node<BroadcastToPayload>("broadcast_to", std::move(out), {&x},
                                         [&](const TensorData&) { return BroadcastToPayload{std::move(expanded)}; });
}

// ---- tile ----------------------------------------------------------------------------------------------------

Var tile(const Var& x, std::span<const u64> reps) {
  if (reps.empty()) orlix::invariant_failure("tile: reps must be non-empty");
  const TileGeometry geo(x.data.shape().span(), reps);
  u64 total = 1;
  for (u64 e : geo.out_shape) {
    if (__builtin_mul_overflow(total, e, &total)) orlix::invariant_failure("capacity overflow");
  }
  TensorData out = TensorData::uninit(ShapeVec(std::span<const u64>(geo.out_shape)));
  if (total > 0) {
    const DenseValues src(x.data);
    const double* in = src.values().data();
    double* o = out.mut_elements().data();
    const u64 len = geo.padded_shape.back();
    const u64 times = geo.padded_reps.back();
    geo.for_each_row([&](u64 source, u64 row) {
      double* w = o + row * len * times;
      for (u64 t = 0; t < times; ++t, w += len) std::memcpy(w, in + source, len * sizeof(double));
    });
  }
  return record_node<TilePayload>("tile", std::move(out), {&x}, [&](const TensorData&) {
    return TilePayload{std::vector<u64>(reps.begin(), reps.end()), x.data.shape()};
  });
}

}  // namespace orlix_autograd
