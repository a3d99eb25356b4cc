// The direct route of small element-wise calls: values that are one dense row-major run of elements inside their
// storage skip the layout conversion and validation of the general route and go to the same element loops.
#pragma once

#include <cstdint>

#include "strided/layout.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_ops::detail {

// Largest element count taken directly: up to here every general route runs its dense loop inline on the
// calling thread, so the direct call makes the very same loop call.
inline constexpr std::uint64_t kDirectMaxElements = 16'383;

// Elements of a dense row-major value of rank 1 to 6 (extent-1 axes may carry any stride, as in the strided
// library's contiguous test) whose elements all lie in its storage; 0 for any other value or no elements.
inline std::uint64_t dense_count(const orlix::TensorData& t) noexcept {
  const std::size_t r = t.rank();
  if (r == 0 || r > zuna::kMaxRank || t.strides().size() != r) return 0;
  std::uint64_t expected = 1;
  for (std::size_t k = r; k-- > 0;) {
    const std::uint64_t e = t.shape()[k];
    if (e == 0) return 0;
    if (e == 1) continue;
    if (t.strides()[k] != expected) return 0;
    if (__builtin_mul_overflow(expected, e, &expected) || expected > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  }
  std::uint64_t end;
  if (__builtin_add_overflow(t.offset(), expected, &end) || end > t.storage.len()) return 0;
  return expected;
}

}  // namespace orlix_ops::detail
