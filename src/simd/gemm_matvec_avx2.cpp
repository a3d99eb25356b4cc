// AVX2+FMA member of the matrix-vector rows (products with one column).
#include "simd/detail/gemm_lanes_avx2.hpp"
#include "simd/detail/gemm_matvec.hpp"
#include "simd/detail/gemm_members.hpp"

namespace tavrel::detail {

void gemm_matvec_avx2(const GemmRowUpdateArgs& g, std::uint64_t row_begin, std::uint64_t row_end) {
  matvec_rows<Avx2Lanes>(g, row_begin, row_end);
}

}  // namespace tavrel::detail
