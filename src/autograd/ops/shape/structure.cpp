#include "autograd/ops/shape/structure.hpp"

#include <string>
#include <vector>

#include "autograd/node_kit.hpp"
#include "base/failure.hpp"
#include "core/layout.hpp"
#include "ops/shape_ops.hpp"
#include "strided/kernels/structure/structure.hpp"

namespace orlix_autograd {

namespace {

using orlix::BackwardContext;
using orlix::record_node;
using u64 = std::uint64_t;
using i64 = std::int64_t;

struct PadPayload {
  std::vector<PadPair> pads;
  // The window of the gradient where the input's elements sit: a view, added as it is.
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    const orlix::ShapeVec& extents = ctx.input_data(0).shape();
    std::vector<orlix::AxisRange> ranges(pads.size());
    for (std::size_t i = 0; i < pads.size(); ++i) ranges[i] = {pads[i].first, pads[i].first + extents[i]};
    ctx.add(0, TensorData(g.layout.slice_ranges(ranges), g.storage));
  }
};

struct RollPayload {
  std::vector<i64> shifts;
  std::vector<u64> dims;
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    // Each shift is reduced modulo its extent before it is negated, so the most negative shift (whose negation
    // does not exist in 64 bits) rolls back too.
    std::vector<i64> back(shifts.size());
    for (std::size_t i = 0; i < shifts.size(); ++i) {
      const u64 extent = g.shape()[dims[i]];
      if (extent == 0) continue;
      const i64 r = static_cast<i64>(static_cast<__int128>(shifts[i]) % static_cast<__int128>(extent));
      back[i] = -r;
    }
    ctx.add(0, orlix_ops::roll(g, back, dims));
  }
};

template <bool Lower>
struct TrianglePayload {
  i64 k;
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    ctx.add(0, Lower ? orlix_ops::tril(g, k) : orlix_ops::triu(g, k));
  }
};

struct DiagPayload {
  i64 k;
  void backward(const TensorData& g, const BackwardContext& ctx) const { ctx.add(0, orlix_ops::diagonal(g, k)); }
};

struct DiagonalPayload {
  orlix::ShapeVec input_shape;  // [rows, cols]
  i64 k;

  // The gradient on diagonal k of a square matrix of side L + |k|, cropped or padded with zeros to the input's
  // shape; every position of the diagonal that exists in the input lies in the kept block.
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    const TensorData d = orlix_ops::diag(g, k);
    const u64 rows = input_shape[0], cols = input_shape[1], s = d.shape()[0];
    if (rows == s && cols == s) {
      ctx.add(0, d);
      return;
    }
    TensorData v = TensorData::zeros(input_shape);
    std::span<double> out = v.mut_elements();
    const std::span<const double> in = d.as_slice();
    for (u64 i = 0; i < rows && i < s; ++i)
      for (u64 j = 0; j < cols && j < s; ++j) out[i * cols + j] = in[i * s + j];
    ctx.add(0, v);
  }
};

bool all_zero(std::span<const PadPair> pads) {
  for (const PadPair& p : pads)
    if (p.first != 0 || p.second != 0) return false;
  return true;
}

}  // namespace

Var pad(const Var& x, std::span<const PadPair> pads, double value) {
  const std::size_t rank = x.data.rank();
  if (pads.size() != rank)
    orlix::equality_failure("pad: pads.len() must equal tensor ndim", std::to_string(pads.size()),
                            std::to_string(rank));
  TensorData out;
  if (all_zero(pads)) {
    out = x.data;
  } else {
    auto buffer = zuna::pad(x.data.layout, x.data.storage_elements(), pads, value).expect("orlix-zuna pad failed");
    orlix::ShapeVec shape = x.data.shape();
    for (std::size_t i = 0; i < rank; ++i) shape[i] += pads[i].first + pads[i].second;
    out = TensorData::from_vec_shapevec(std::move(shape), std::span<const double>(buffer.data(), buffer.size()));
  }
  return record_node<PadPayload>("pad", std::move(out), {&x}, [&](const TensorData&) {
    return PadPayload{std::vector<PadPair>(pads.begin(), pads.end())};
  });
}

Var roll(const Var& x, std::span<const i64> shifts, std::span<const u64> dims) {
  TensorData out = orlix_ops::roll(x.data, shifts, dims);
  return record_node<RollPayload>("roll", std::move(out), {&x}, [&](const TensorData&) {
    return RollPayload{std::vector<i64>(shifts.begin(), shifts.end()), std::vector<u64>(dims.begin(), dims.end())};
  });
}

Var tril(const Var& x, i64 k) {
  return record_node<TrianglePayload<true>>("tril", orlix_ops::tril(x.data, k), {&x},
                                            [&](const TensorData&) { return TrianglePayload<true>{k}; });
}

Var triu(const Var& x, i64 k) {
  return record_node<TrianglePayload<false>>("triu", orlix_ops::triu(x.data, k), {&x},
                                             [&](const TensorData&) { return TrianglePayload<false>{k}; });
}

Var diag(const Var& v, i64 k) {
  return record_node<DiagPayload>("diag", orlix_ops::diag(v.data, k), {&v},
                                  [&](const TensorData&) { return DiagPayload{k}; });
}

Var diagonal(const Var& m, i64 k) {
  return record_node<DiagonalPayload>("diagonal", orlix_ops::diagonal(m.data, k), {&m},
                                      [&](const TensorData&) { return DiagonalPayload{m.data.shape(), k}; });
}

}  // namespace orlix_autograd
