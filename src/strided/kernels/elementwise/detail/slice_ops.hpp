// The contiguous binary paths' door to the library's slice kernels (strided/slice.hpp): out[i] = a[i] op b[i]
// over three runs, on the widest vector member the processor has (every member gives the same bits). Length
// mismatches are the slice kernels' invariant failures, "<op>_slice: a.len() != b.len()" and
// "<op>_slice: output length mismatch".
#pragma once

#include <cstdint>

#include "strided/kernels/elementwise/binary_ops.hpp"

namespace zuna::ew {

void binary_slice(BinaryArith op, const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                  double* out, std::uint64_t out_len);

}  // namespace zuna::ew
