// The einsum row update of the baseline instruction set.
#include "ops/detail/einsum_rows.hpp"

namespace orlix_ops::detail {

ORLIX_EINSUM_ROWS_BODY

const EinsumRowsKernels kEinsumRowsBaseline = {&einsum_rows_body};

}  // namespace orlix_ops::detail
