#include "ops/detail/einsum_rows.hpp"

#include "platform/cpu.hpp"

namespace orlix_ops::detail {

ORLIX_EINSUM_ROWS_BODY

void einsum_rows_baseline(double* row, const double* a, const double* b, std::uint64_t j, std::uint64_t k) {
  einsum_rows_body(row, a, b, j, k);
}

EinsumRowsFn einsum_rows() {
  if (orlix::platform::has_avx512()) return &einsum_rows_avx512;
  if (orlix::platform::has_avx2_fma()) return &einsum_rows_avx2;
  return &einsum_rows_baseline;
}

}  // namespace orlix_ops::detail
