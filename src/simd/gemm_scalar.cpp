// Scalar members of the gemm families, the operand checks, and the reference row-update product.
#include <cmath>

#include "simd/detail/gemm_impl.hpp"
#include "simd/detail/gemm_lanes_scalar.hpp"

namespace tavrel {

using detail::ScalarLanes;

SimdStatus tavrel_gemm_tile_scalar(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                   double* c, std::uint64_t c_len, std::uint64_t m, std::uint64_t n,
                                   std::uint64_t k) {
  return detail::gemm_tile<ScalarLanes>(a, a_len, b, b_len, c, c_len, m, n, k);
}

SimdStatus tavrel_gemm_panel_scalar(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                    double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,
                                    std::uint64_t k, std::uint64_t n) {
  return detail::gemm_panel<ScalarLanes>(a, a_len, b, b_len, c, c_len, ldc, m, k, n);
}

SimdStatus tavrel_gemm_small_scalar(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,
                                    double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,
                                    std::uint64_t n) {
  return detail::gemm_small<ScalarLanes>(a, a_len, b, b_len, c, c_len, ldc, m, n);
}

GemmOperandCheck check_gemm_operand(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t c_len,
                                    std::uint64_t ldc, std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  if (m == 0 || k == 0 || n == 0) return {false, true};
  std::uint64_t mk = 0, kn = 0, span = 0;
  if (__builtin_mul_overflow(m, k, &mk) || __builtin_mul_overflow(k, n, &kn) ||
      __builtin_mul_overflow(m - 1, ldc, &span) || __builtin_add_overflow(span, n, &span)) {
    return {true, false};
  }
  const bool invalid = a_len < mk || b_len < kn || ldc < n || c_len < span;
  return {invalid, false};
}

void gemm_row_update_reference(const GemmRowUpdateArgs& g, int lanes) {
  const std::uint64_t nF = g.n - g.n % static_cast<std::uint64_t>(lanes);
  for (std::uint64_t i = 0; i < g.m; ++i) {
    double* crow = g.c + static_cast<std::int64_t>(i) * g.ldc;
    for (std::uint64_t p = 0; p < g.k; ++p) {
      const double av = g.a[static_cast<std::int64_t>(i) * g.a_rs + static_cast<std::int64_t>(p) * g.a_cs];
      if (av == 0.0) continue;
      const double* brow = g.b + static_cast<std::int64_t>(p) * g.ldb;
      for (std::uint64_t j = 0; j < nF; ++j) crow[j] = std::fma(brow[j], av, crow[j]);
      for (std::uint64_t j = nF; j < g.n; ++j) {
        const double prod = brow[j] * av;
        crow[j] = prod + crow[j];
      }
    }
  }
}

// The two-lane member has no fused instruction to block around; the row updates themselves are its kernel.
void gemm_row_update_sse2(const GemmRowUpdateArgs& args) { gemm_row_update_reference(args, 2); }

}  // namespace tavrel
