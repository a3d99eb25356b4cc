// The einsum row update compiled for avx2; -ffp-contract=off keeps every multiply and add separate.
#include "ops/detail/einsum_rows.hpp"

namespace orlix_ops::detail {

ORLIX_EINSUM_ROWS_BODY

const EinsumRowsKernels kEinsumRowsAvx2 = {&einsum_rows_body};

}  // namespace orlix_ops::detail
