#include "nn/linear.hpp"

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "autograd/ops/unary.hpp"
#include "base/failure.hpp"
#include "nn/checks.hpp"
#include "ops/backend.hpp"
#include "ops/detail/index_util.hpp"
#include "strided/convert.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"

namespace orlix_nn {

using orlix::TensorData;
using orlix::Var;

Linear Linear::make(std::uint64_t in_features, std::uint64_t out_features, bool bias) {
  Linear layer;
  layer.weight = Var::leaf(TensorData::ones_2d(out_features, in_features), true);
  if (bias) layer.bias = Var::leaf(TensorData::zeros_1d(out_features), true);
  return layer;
}

Var Linear::forward(const Var& x) const {
  const orlix::ShapeVec& shape = x.data.shape();
  const std::size_t r = shape.size();
  if (r < 2) orlix::invariant_failure("Linear input must have rank >= 2, got shape " + orlix::diag_string(shape));
  const std::uint64_t in_features = extent(weight.data.shape(), 1);
  orlix::check_eq(shape[r - 1], in_features, "Linear input last dimension must equal in_features");
  std::uint64_t lead = 1;
  for (std::size_t i = 0; i + 1 < r; ++i) lead *= shape[i];
  // A rank-2 input is used as it is (no node); others are one row axis for the product.
  const Var x2 = r == 2 ? x : orlix_autograd::reshape_pair(x, lead, in_features);
  Var y = orlix_autograd::matmul(x2, orlix_autograd::transpose_2d(weight));
  if (bias) y = add_into_fresh(std::move(y), *bias, true);
  if (r == 2) return y;
  orlix::ShapeVec out_shape = shape;
  out_shape[r - 1] = weight.data.shape()[0];
  return orlix_autograd::reshape(y, std::move(out_shape));
}

namespace {

// Elements of a value whose elements are one dense row-major run inside its storage; 0 otherwise.
std::uint64_t dense_run(const TensorData& t) {
  const std::uint64_t n = t.numel();
  if (n == 0 || !t.layout.is_dense_row_major()) return 0;
  const std::uint64_t len = t.storage.len();
  return t.offset() <= len && n <= len - t.offset() ? n : 0;
}

// target += other for a dense target alone in its buffer and a dense `other` of the target's shape or of its
// trailing extents (a bias row repeated over the leading axes): each element is target + other, the one addition
// `add_inplace` makes, split into row ranges over the workers when large (the element-wise dispatch keeps such
// sums on the calling thread whenever the three operands fit the last-level cache). False, and nothing written,
// for any other pair.
bool add_rows_in_place(TensorData& target, const TensorData& other) {
  const std::uint64_t n = dense_run(target);
  const std::uint64_t inner = dense_run(other);
  if (n == 0 || inner == 0 || n % inner != 0) return false;
  const orlix::ShapeVec& ts = target.shape();
  const orlix::ShapeVec& os = other.shape();
  // `other`'s extents, leading 1s aside, are the target's last ones.
  std::size_t lead = 0;
  while (lead < os.size() && os[lead] == 1) ++lead;
  if (os.size() - lead > ts.size()) return false;
  for (std::size_t i = lead; i < os.size(); ++i)
    if (os[i] != ts[ts.size() - (os.size() - i)]) return false;
  double* t = target.storage.make_mut().data() + target.offset();  // owned alone: no copy
  const double* o = other.storage.as_f64().data() + other.offset();
  using zuna::par_binary_slice_driver;
  constexpr auto kAdd = zuna::BinaryArith::add;
  if (inner == n) {
    par_binary_slice_driver<kAdd>(n, t, o, t);
    return true;
  }
  const std::uint64_t rows = n / inner;
  auto add_rows = [t, o, inner](std::uint64_t first, std::uint64_t end) noexcept {
    for (std::uint64_t r = first; r < end; ++r) par_binary_slice_driver<kAdd>(inner, t + r * inner, o, t + r * inner);
  };
  orlix_ops::detail::for_row_ranges(rows, inner, add_rows);
  return true;
}

}  // namespace

Var add_into_fresh(Var fresh, const Var& other, bool fresh_is_lhs) {
  const orlix::ShapeVec& shape = fresh.data.shape();
  bool reusable = fresh.data.storage.use_count() == 1;
  if (reusable && !(shape == other.data.shape())) {
    const auto sum_shape = zuna::broadcast_shapes(shape.span(), other.data.shape().span());
    reusable = sum_shape && orlix::same_extents(*sum_shape, shape.span());
  }
  if (!reusable) return fresh_is_lhs ? orlix_autograd::add(fresh, other) : orlix_autograd::add(other, fresh);
  // IEEE addition is commutative, so fresh + other has the bits of other + fresh.
  if (!add_rows_in_place(fresh.data, other.data)) orlix_ops::add_inplace(fresh.data, other.data);
  if (!orlix::should_record({&fresh, &other})) return Var(std::move(fresh.data));
  const Var& lhs = fresh_is_lhs ? fresh : other;
  const Var& rhs = fresh_is_lhs ? other : fresh;
  return orlix_autograd::record_binary(orlix_autograd::BinaryKind::add, lhs, rhs, lhs.data, rhs.data, fresh.data);
}

}  // namespace orlix_nn
