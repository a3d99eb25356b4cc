#include "ops/detail/index_util.hpp"

#include "base/diag.hpp"
#include "base/failure.hpp"

namespace orlix_ops::detail {

void equality_failure_plain(std::string_view left, std::string_view right) {
  std::string text = "assertion `left == right` failed\n  left: ";
  text.append(left).append("\n right: ").append(right);
  throw orlix::InvariantFailure(std::move(text));
}

void divide_by_zero() { orlix::invariant_failure("attempt to divide by zero"); }

void remainder_by_zero() { orlix::invariant_failure("attempt to calculate the remainder with a divisor of zero"); }

void index_out_of_bounds(u64 len, u64 index) {
  orlix::invariant_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                           std::to_string(index));
}

u64 index_from_f64(double value, std::string_view what) {
  // NaN fails both comparisons below; a negative value would otherwise silently address position 0.
  if (!(value >= 0.0)) {
    std::string text(what);
    text += ' ';
    orlix::diag_append_f64(text, value);
    text += " is negative or NaN";
    orlix::invariant_failure(std::move(text));
  }
  if (value > 18446744073709549568.0) return UINT64_MAX;
  return static_cast<u64>(value);
}

std::vector<u64> row_major_strides(std::span<const u64> shape) {
  std::vector<u64> strides(shape.size());
  u64 s = 1;
  for (std::size_t j = shape.size(); j-- > 0;) {
    strides[j] = s;
    s *= shape[j];
  }
  return strides;
}

u64 shape_numel_checked(std::span<const u64> shape) {
  u64 n = 0;
  if (!orlix::checked_product(shape, n)) {
    // A zero extent anywhere makes the product 0, however large the others are.
    for (u64 e : shape)
      if (e == 0) return 0;
    orlix::invariant_failure("capacity overflow");
  }
  return n;
}

orlix::TensorData new_output(std::span<const u64> shape) { return orlix::TensorData::uninit(orlix::ShapeVec(shape)); }

}  // namespace orlix_ops::detail
