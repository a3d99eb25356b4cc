// AVX-512F member of the matrix-vector rows (products with one column).
// GCC 12's 512-bit intrinsics start some results from an "undefined" register, which its flow analysis
// reports as (maybe-)uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "simd/detail/gemm_lanes_avx512.hpp"
#include "simd/detail/gemm_matvec.hpp"
#include "simd/detail/gemm_members.hpp"

namespace tavrel::detail {

void gemm_matvec_avx512(const GemmRowUpdateArgs& g, std::uint64_t row_begin, std::uint64_t row_end) {
  matvec_rows<Avx512Lanes>(g, row_begin, row_end);
}

}  // namespace tavrel::detail
