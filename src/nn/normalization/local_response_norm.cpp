#include "nn/normalization/local_response_norm.hpp"

#include <algorithm>
#include <array>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/clamp_pow.hpp"
#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "base/failure.hpp"
#include "nn/checks.hpp"

namespace orlix_nn {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
namespace ag = orlix_autograd;

namespace {

// M[i][j] = 1 when |i − j| ≤ half, else 0.
TensorData band_matrix(std::uint64_t c, std::uint64_t half) {
  size_product(size_product(c, c), sizeof(double));
  TensorData m = TensorData::zeros_2d(c, c);
  std::span<double> cells = m.mut_elements();
  for (std::uint64_t i = 0; i < c; ++i) {
    const std::uint64_t lo = i > half ? i - half : 0;
    const std::uint64_t hi = std::min(c, i + std::min(half, c) + 1);
    std::fill(cells.begin() + static_cast<std::ptrdiff_t>(i * c + lo),
              cells.begin() + static_cast<std::ptrdiff_t>(i * c + hi), 1.0);
  }
  return m;
}

}  // namespace

Var LocalResponseNorm::forward(const Var& x) const {
  if (size < 1) orlix::invariant_failure("size must be >= 1");
  const ShapeVec& shape = x.data.shape();
  const std::uint64_t n = extent(shape, 0);
  const std::uint64_t c = extent(shape, 1);
  std::uint64_t s = 1;
  for (std::size_t a = 2; a < shape.size(); ++a) s = size_product(s, shape[a]);
  if (s == 0) s = 1;
  static constexpr std::array<std::uint64_t, 3> kSwap01{1, 0, 2};
  const Var x3 = ag::reshape(x, ShapeVec{n, c, s});
  const Var squares = ag::mul(x3, x3);
  const Var window(band_matrix(c, size / 2));
  const Var columns = ag::reshape_pair(ag::permute(squares, kSwap01), c, size_product(n, s));
  const Var sums = ag::permute(ag::reshape(ag::matmul(window, columns), ShapeVec{c, n, s}), kSwap01);
  const Var scaled = ag::mul(sums, Var(TensorData::scalar(alpha / static_cast<double>(size))));
  const Var base = ag::add(scaled, Var(TensorData::scalar(k)));
  return ag::reshape(ag::div(x3, ag::pow(base, beta)), shape);
}

}  // namespace orlix_nn
