#include "strided/kernels/elementwise/detail/slice_ops.hpp"

#include <span>

#include "strided/slice.hpp"

namespace zuna::ew {

void binary_slice(BinaryArith op, const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                  double* out, std::uint64_t out_len) {
  const std::span<const double> sa(a, a_len);
  const std::span<const double> sb(b, b_len);
  const std::span<double> so(out, out_len);
  switch (op) {
    case BinaryArith::add:
      return add_slice(sa, sb, so);
    case BinaryArith::sub:
      return sub_slice(sa, sb, so);
    case BinaryArith::mul:
      return mul_slice(sa, sb, so);
    case BinaryArith::div:
      return div_slice(sa, sb, so);
  }
}

}  // namespace zuna::ew
