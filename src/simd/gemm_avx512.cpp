// AVX-512F members of the gemm families.
#include "simd/detail/gemm_impl.hpp"
#include "simd/detail/gemm_lanes_avx512.hpp"

namespace tavrel {

using detail::Avx512Lanes;

SimdStatus tavrel_gemm_tile_avx512(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                   double* c, std::uint64_t c_len, std::uint64_t m, std::uint64_t n,
                                   std::uint64_t k) {
  return detail::gemm_tile<Avx512Lanes>(a, a_len, b, b_len, c, c_len, m, n, k);
}

SimdStatus tavrel_gemm_panel_avx512(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                    double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,
                                    std::uint64_t k, std::uint64_t n) {
  return detail::gemm_panel<Avx512Lanes>(a, a_len, b, b_len, c, c_len, ldc, m, k, n);
}

SimdStatus tavrel_gemm_small_avx512(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                    double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,
                                    std::uint64_t n) {
  return detail::gemm_small<Avx512Lanes>(a, a_len, b, b_len, c, c_len, ldc, m, n);
}

// 8 x 24 micro-tiles keep 24 of the 32 vector registers as accumulators.
void gemm_row_update_avx512(const GemmRowUpdateArgs& args) {
  detail::gemm_row_update_blocked<Avx512Lanes, 8, 3, 256, 96, 3072>(args);
}

}  // namespace tavrel
