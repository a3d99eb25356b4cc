// The einsum row update compiled for avx512; -ffp-contract=off keeps every multiply and add separate.
#include "ops/detail/einsum_rows.hpp"

namespace orlix_ops::detail {

ORLIX_EINSUM_ROWS_BODY

void einsum_rows_avx512(double* row, const double* a, const double* b, std::uint64_t j, std::uint64_t k) {
  einsum_rows_body(row, a, b, j, k);
}

}  // namespace orlix_ops::detail
