// Shared helpers of the differentiable-operation tests: tensors from literals, non-dense views, leaves, and the
// gradient a pass leaves in a slot.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "autograd/backward.hpp"
#include "autograd/ops/all.hpp"
#include "strided/convert.hpp"
#include "tensor_values.hpp"
#include "test_nodes.hpp"

namespace ops_support {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
using Shape = std::vector<std::uint64_t>;
using Values = std::vector<double>;

inline TensorData tensor(const Shape& shape, const Values& v) {
  return TensorData::from_vec(shape, std::span<const double>(v.data(), v.size()));
}
inline TensorData filled(const Shape& shape, double v) { return TensorData::full(shape, v); }
inline Var leaf(const Shape& shape, const Values& v) { return Var::leaf(tensor(shape, v), true); }
inline Var constant(const Shape& shape, const Values& v) { return Var(tensor(shape, v)); }

inline std::uint64_t count(const Shape& shape) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  return n;
}

// Deterministic values in [lo, hi).
inline Values sample(std::uint64_t n, double lo, double hi, std::uint64_t seed) {
  Values out(n);
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& v : out) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v = lo + (hi - lo) * (static_cast<double>(s >> 11) * 0x1p-53);
  }
  return out;
}

// The same values as a non-dense view: a dense buffer of the shape with its last two axes swapped (rank >= 2),
// viewed back through a permutation; rank 1 takes every second element of a buffer twice as long, at offset 1.
inline TensorData non_dense(const Shape& shape, const Values& v) {
  const std::size_t r = shape.size();
  if (r == 1) {
    Values wide(2 * v.size() + 1, -7.0);
    for (std::size_t i = 0; i < v.size(); ++i) wide[1 + 2 * i] = v[i];
    TensorData base = tensor({wide.size()}, wide);
    orlix::Layout l(ShapeVec{shape[0]}, ShapeVec{2}, 1);
    return TensorData(std::move(l), base.storage);
  }
  Shape swapped = shape;
  std::swap(swapped[r - 1], swapped[r - 2]);
  const TensorData dense = tensor(shape, v);
  std::vector<std::uint64_t> order(r);
  for (std::size_t i = 0; i < r; ++i) order[i] = i;
  std::swap(order[r - 1], order[r - 2]);
  // Build the swapped buffer, then view it with the axes swapped back.
  const TensorData swapped_view(zuna::permute_layout(dense.layout, order).expect("permute"), dense.storage);
  const TensorData buffer = swapped_view.contiguous();
  TensorData view(zuna::permute_layout(buffer.layout, order).expect("permute"), buffer.storage);
  return view;
}

using orlix_test::values;
inline Values grad_values(const Var& v) { return values(v.grad->snapshot()); }
inline Shape shape_of(const TensorData& t) { return Shape(t.shape().begin(), t.shape().end()); }

inline void backward(const Var& root, const TensorData& seed) { orlix::backward_with_seed(root, seed); }
inline void backward_ones(const Var& root) { orlix::backward_with_seed(root, TensorData::ones(root.data.shape())); }

}  // namespace ops_support
