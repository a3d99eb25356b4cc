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

namespace {
// Blocking of the single-thread kernel; the split product uses the same micro-tile and blocks.
// 8 x 24 micro-tiles keep 24 of the 32 vector registers as accumulators.
constexpr int kMr = 8;
constexpr int kNv = 3;
constexpr std::uint64_t kKc = 256;
constexpr std::uint64_t kMc = 96;
constexpr std::uint64_t kNc = 3072;
}  // namespace

void gemm_row_update_avx512(const GemmRowUpdateArgs& args) {
  detail::gemm_row_update_blocked<Avx512Lanes, kMr, kNv, kKc, kMc, kNc>(args);
}

GemmPackedGeometry gemm_packed_geometry_avx512(std::uint64_t n) {
  return {kMr, kNv * Avx512Lanes::W, kKc, kMc, detail::packed_panel_count<Avx512Lanes, kNv>(n)};
}

void gemm_pack_b_avx512(const GemmRowUpdateArgs& args, std::uint64_t k_begin, std::uint64_t k_end,
                       std::uint64_t panel_begin, std::uint64_t panel_end, double* packed) {
  detail::pack_b_panels<Avx512Lanes, kNv, kKc>(args, k_begin, k_end, panel_begin, panel_end, packed);
}

void gemm_row_update_packed_avx512(const GemmRowUpdateArgs& args, const double* packed, std::uint64_t k_begin,
                                  std::uint64_t k_end, std::uint64_t row_begin, std::uint64_t row_end,
                                  std::uint64_t panel_begin, std::uint64_t panel_end) {
  detail::row_update_packed_tile<Avx512Lanes, kMr, kNv, kKc, kMc>(args, packed, k_begin, k_end, row_begin, row_end,
                                                           panel_begin, panel_end);
}

}  // namespace tavrel
