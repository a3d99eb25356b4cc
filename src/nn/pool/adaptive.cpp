// Adaptive pooling: every output cell pools its own bin of input positions, the average through a constant
// averaging matrix, the maximum through a masked copy of the input. Bin bounds are computed in 128 bits, so no
// extent is too large for them; the matrices and masks are sized with checked products.
#include <limits>
#include <vector>

#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "autograd/ops/select.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "nn/pool/pool.hpp"
#include "nn/window.hpp"

namespace orlix_nn {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;

namespace {

struct Bin {
  std::uint64_t start = 0, end = 0;
};

// Cell j of O over L positions: [floor(j·L / O), ceil((j + 1)·L / O)).
Bin bin(std::uint64_t j, std::uint64_t length, std::uint64_t cells) {
  using u128 = unsigned __int128;
  const u128 lo = static_cast<u128>(j) * length;
  const u128 hi = static_cast<u128>(j + 1) * length;
  return Bin{static_cast<std::uint64_t>(lo / cells), static_cast<std::uint64_t>((hi + cells - 1) / cells)};
}

// [L, O]: 1/len_j at the rows of bin j in column j, exactly 0.0 elsewhere; a constant.
Var adaptive_avg_matrix(std::uint64_t length, std::uint64_t cells) {
  checked_mul(length, cells);
  TensorData m = TensorData::zeros(ShapeVec{length, cells});
  std::span<double> v = m.mut_elements();
  // No positions, no bins to fill: the loop must not walk the cells of an empty matrix.
  for (std::uint64_t j = 0; length != 0 && j < cells; ++j) {
    const Bin b = bin(j, length, cells);
    if (b.end == b.start) continue;
    const double w = 1.0 / static_cast<double>(b.end - b.start);
    for (std::uint64_t i = b.start; i < b.end; ++i) v[i * cells + j] = w;
  }
  return Var(std::move(m));
}

// x read as R rows of L -> [R, O, 1], the maximum of each row over each bin.
Var adaptive_max_lastdim(const Var& x, std::uint64_t rows, std::uint64_t length, std::uint64_t cells) {
  const ShapeVec wide{rows, cells, length};
  std::uint64_t count = 0;
  if (!orlix::checked_product(wide.span(), count)) checked_mul(checked_mul(rows, cells), length);
  TensorData mask = TensorData::ones(ShapeVec{1, cells, length});
  std::span<double> m = mask.mut_elements();
  for (std::uint64_t j = 0; length != 0 && j < cells; ++j) {
    const Bin b = bin(j, length, cells);
    for (std::uint64_t i = b.start; i < b.end; ++i) m[j * length + i] = 0.0;
  }
  const Var spread = orlix_autograd::broadcast_to(orlix_autograd::reshape(x, ShapeVec{rows, 1, length}), wide);
  const Var masked =
      orlix_autograd::masked_fill(spread, mask.broadcast_to(wide), -std::numeric_limits<double>::infinity());
  return orlix_autograd::max_axis(masked, 2);
}

// The extents read by index in order (N, C, then the spatial axes), each failing at the first missing axis.
std::vector<std::uint64_t> leading_extents(const Var& input, std::size_t count) {
  const ShapeVec& shape = input.data.shape();
  if (shape.size() < count) axis_out_of_bounds(shape.size(), shape.size());
  return std::vector<std::uint64_t>(shape.begin(), shape.begin() + count);
}

const std::uint64_t kSwapLast[] = {0, 1, 3, 2};

// The two-axis pooling as two passes of `pass(x rows, length, cells)` -> [rows, cells] (any trailing extent-1
// axis): the width first, then the height of the permuted result.
template <class Pass>
Var separable(const Var& input, std::uint64_t out_h, std::uint64_t out_w, Pass pass) {
  const std::vector<std::uint64_t> e = leading_extents(input, 4);
  const std::uint64_t n = e[0], c = e[1], h = e[2], w = e[3];
  const std::uint64_t nc = checked_mul(n, c);
  const Var a = orlix_autograd::reshape(input, ShapeVec{checked_mul(nc, h), w});
  const Var b4 = orlix_autograd::reshape(pass(a, checked_mul(nc, h), w, out_w), ShapeVec{n, c, h, out_w});
  const Var q = orlix_autograd::reshape(orlix_autograd::permute(b4, kSwapLast), ShapeVec{checked_mul(nc, out_w), h});
  const Var s4 = orlix_autograd::reshape(pass(q, checked_mul(nc, out_w), h, out_h), ShapeVec{n, c, out_w, out_h});
  return orlix_autograd::reshape(orlix_autograd::permute(s4, kSwapLast), ShapeVec{n, c, out_h, out_w});
}

Var average_pass(const Var& x, std::uint64_t, std::uint64_t length, std::uint64_t cells) {
  return orlix_autograd::matmul(x, adaptive_avg_matrix(length, cells));
}

}  // namespace

Var adaptive_avg_pool1d(std::uint64_t output_size, const Var& input) {
  const std::vector<std::uint64_t> e = leading_extents(input, 3);
  const Var x = orlix_autograd::reshape(input, ShapeVec{checked_mul(e[0], e[1]), e[2]});
  return orlix_autograd::reshape(average_pass(x, 0, e[2], output_size), ShapeVec{e[0], e[1], output_size});
}

Var adaptive_max_pool1d(std::uint64_t output_size, const Var& input) {
  const std::vector<std::uint64_t> e = leading_extents(input, 3);
  const std::uint64_t rows = checked_mul(e[0], e[1]);
  const Var x = orlix_autograd::reshape(input, ShapeVec{rows, e[2]});
  return orlix_autograd::reshape(adaptive_max_lastdim(x, rows, e[2], output_size), ShapeVec{e[0], e[1], output_size});
}

Var adaptive_avg_pool2d(std::uint64_t out_h, std::uint64_t out_w, const Var& input) {
  if (out_h == 1 && out_w == 1) {
    leading_extents(input, 4);
    return orlix_autograd::mean_axis(orlix_autograd::mean_axis(input, 2), 3);
  }
  return separable(input, out_h, out_w, average_pass);
}

Var adaptive_max_pool2d(std::uint64_t out_h, std::uint64_t out_w, const Var& input) {
  if (out_h == 1 && out_w == 1) {
    leading_extents(input, 4);
    return orlix_autograd::max_axis(orlix_autograd::max_axis(input, 2), 3);
  }
  return separable(input, out_h, out_w, adaptive_max_lastdim);
}

}  // namespace orlix_nn
