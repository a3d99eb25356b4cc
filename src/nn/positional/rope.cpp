#include "nn/positional/rope.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/shape/cat_split_stack.hpp"
#include "base/diag.hpp"
#include "base/failure.hpp"

namespace orlix_nn {

using orlix::TensorData;
using orlix::Var;

RotaryCore RotaryCore::make(std::uint64_t max_len, std::uint64_t d_head, double base) {
  if (d_head % 2 != 0) orlix::invariant_failure("RotaryEmbedding: d_head must be even, got " + std::to_string(d_head));
  RotaryCore core{TensorData::zeros_2d(max_len, d_head), TensorData::zeros_2d(max_len, d_head), max_len, d_head};
  const std::uint64_t h = d_head / 2;
  if (h == 0 || max_len == 0) return core;
  // θ_i = base^((i · −2) / d_head), each step rounded in doubles; column i and i + h share it.
  std::vector<double> theta(h);
  for (std::uint64_t i = 0; i < h; ++i) {
    theta[i] = std::pow(base, (static_cast<double>(i) * -2.0) / static_cast<double>(d_head));
  }
  double* cos_out = core.cos_table.mut_elements().data();
  double* sin_out = core.sin_table.mut_elements().data();
  for (std::uint64_t p = 0; p < max_len; ++p) {
    double* c = cos_out + p * d_head;
    double* s = sin_out + p * d_head;
    const double pos = static_cast<double>(p);
    for (std::uint64_t i = 0; i < h; ++i) {
      const double angle = theta[i] * pos;
      c[i] = c[i + h] = std::cos(angle);
      s[i] = s[i + h] = std::sin(angle);
    }
  }
  return core;
}

namespace {

// The first `seq` rows of a table as a new dense tensor viewed with `shape` (ones but for the position axis and
// the feature axis), without grad slot.
Var table_rows(const TensorData& table, std::uint64_t seq, std::uint64_t d_head, std::uint64_t max_len,
               orlix::ShapeVec shape) {
  if (seq > max_len && d_head != 0) {
    orlix::invariant_failure("range end index " + std::to_string(seq * d_head) + " out of range for slice of length " +
                             std::to_string(max_len * d_head));
  }
  TensorData rows = TensorData::zeros_2d(seq, d_head);
  const std::span<const double> src = table.as_slice();
  std::span<double> dst = rows.mut_elements();
  std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(dst.size()), dst.begin());
  return Var(rows.reshape(std::move(shape)));
}

}  // namespace

Var rotate_half(const Var& x) {
  const orlix::ShapeVec& shape = x.data.shape();
  const std::uint64_t last = shape.size() - 1;
  std::vector<Var> halves = orlix_autograd::split(x, shape[last] / 2, last);
  orlix::check_eq(halves.size(), std::size_t{2}, "rotate_half: split should yield exactly 2 chunks");
  const Var negated = orlix_autograd::mul(halves[1], Var(TensorData::scalar(-1.0)));
  const Var parts[] = {negated, halves[0]};
  return orlix_autograd::cat(std::span<const Var>(parts), last);
}

Var RotaryCore::forward(const Var& x) const {
  const orlix::ShapeVec& shape = x.data.shape();
  const std::size_t r = shape.size();
  if (r < 2) orlix::invariant_failure("RotaryEmbedding: input must have at least 2 dimensions");
  orlix::check_eq(shape[r - 1], d_head, "RotaryEmbedding: input last dimension must match d_head");
  // Positions run along axis 1 ([batch, seq, ..., d_head]); a rank-2 input is one sequence [seq, d_head].
  const std::size_t pos_axis = r == 2 ? 0 : 1;
  const std::uint64_t seq = shape[pos_axis];
  orlix::ShapeVec bshape(r, 1);
  bshape[pos_axis] = seq;
  bshape[r - 1] = d_head;
  const Var cos_rows = table_rows(cos_table, seq, d_head, max_len, bshape);
  const Var sin_rows = table_rows(sin_table, seq, d_head, max_len, std::move(bshape));
  const Var a = orlix_autograd::mul(x, cos_rows);
  const Var b = orlix_autograd::mul(rotate_half(x), sin_rows);
  return orlix_autograd::add(a, b);
}

}  // namespace orlix_nn
