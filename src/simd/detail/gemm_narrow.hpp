// The row-update product of narrow products (fewer than 16 columns of C), one member per vector instruction set
// (gemm_narrow_avx2.cpp, gemm_narrow_avx512.cpp), called by that set's unpacked kernels.
#pragma once

#include "simd/gemm.hpp"

namespace tavrel::detail {

// C += A * B (C := A * B with `c_zero`) for n <= kNarrowMaxColumns, with the bits of `gemm_row_update_reference`
// for the member's lane count: per element the row updates' terms in ascending p, exact zeros of A skipped, fused
// in the columns below n - n mod W and product and sum rounded apart in the last n mod W. The lanes of a vector
// hold W neighbouring rows of one column of C (independent outputs), so every column, fused or not, is computed
// W elements at a time. B is read where it lies, any strides.
void gemm_row_update_narrow_avx2(const GemmRowUpdateArgs& g);
void gemm_row_update_narrow_avx512(const GemmRowUpdateArgs& g);

}  // namespace tavrel::detail
